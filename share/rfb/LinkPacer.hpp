#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

// How hard a session may push updates down its link, from how much the link holds but has not
// yet delivered. A growing backlog first costs JPEG quality (cheaper frames), then frame rate
// (fewer frames); a drained link wins both back, one step at a time. Stepping down is quick
// and stepping up waits for the link to stay drained, so a link near its limit settles on a
// level instead of swinging between two. Time is passed in, never read, so its decisions can be
// replayed. Owned and called by one session's send task only.
class LinkPacer {
 public:
  using Clock = std::chrono::steady_clock;

  struct Config {
    // Above `high` bytes the link is falling behind; below `low` it has drained.
    std::size_t high = 96 * 1024;
    std::size_t low = 24 * 1024;
    // No new update starts while more than this is still queued: about what a slow link
    // holds in flight, so a pushed update queues behind little more than the one before.
    std::size_t ceiling = 64 * 1024;
    // The least time between two steps down, and how long the link must stay drained before
    // a step up.
    std::chrono::milliseconds downEvery{250};
    std::chrono::milliseconds upAfter{1000};
    // The spacing at level 0; each frame-rate step doubles it.
    std::chrono::milliseconds spacing{66};
  };

  // Level 0 is the viewer's own quality at `spacing`; levels 1 to 4 cap the quality at 7, 5, 3
  // and 1; levels 5 to 7 keep quality 1 and double the spacing each time.
  static constexpr int kMaxLevel = 7;

  explicit LinkPacer(Config config) : config_(config) {}

  // Takes the link's backlog at `now`; may change the level.
  void observe(Clock::time_point now, std::size_t queued);

  // Whether a new update may start with `queued` bytes still on the link.
  bool mayStart(std::size_t queued) const { return queued <= config_.ceiling; }

  // The JPEG quality to build with, for a viewer that asked for `wanted`. A viewer that asked
  // for none keeps lossless rectangles: lowering quality never brings in JPEG it did not want.
  std::optional<int> quality(std::optional<int> wanted) const;

  // The least time between the end of one update and the start of the next.
  std::chrono::milliseconds spacing() const;

  int level() const { return level_; }

 private:
  Config config_;
  int level_ = 0;
  std::optional<Clock::time_point> changed_;  // the last step
  std::optional<Clock::time_point> drainedSince_;
};
