#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "rfb/ScreenSource.hpp"

// A part of a frame that moved: the pixels of `to` in the new frame are those of `to` shifted
// back by (dx, dy) in the frame before it.
struct FrameMove {
  FrameArea to;
  int dx = 0;
  int dy = 0;

  FrameArea from() const { return {to.x - dx, to.y - dy, to.width, to.height}; }
  friend bool operator==(const FrameMove&, const FrameMove&) = default;
};

// Finds where a frame's content moved straight up, down, left or right since the frame a
// viewer holds: a scrolled page, a dragged window. It looks only inside the bounds of what
// differs, hashes that box's rows (for vertical moves) or columns (for horizontal ones) in
// both frames, lets each row whose hash appears in few places of the old frame vote for the
// shifts that bring it there, and takes the longest run of rows or columns that agree with the
// winning shift. The run is then compared byte for byte, so a move it returns is exact. Diagonal
// moves are not looked for. Owned by one UpdateBuilder; its buffers are reused between calls.
class MoveFinder {
 public:
  // A move is only worth a rectangle of its own when it covers at least this many pixels and
  // this many rows or columns in the direction it moved.
  static constexpr std::int64_t minPixels = 4096;
  static constexpr int minRun = 8;

  // `held` and `now` are frames of `size` in 4-byte pixels, rows without gaps; outside `area`
  // they must be equal. Returns the largest move found, or none.
  std::optional<FrameMove> find(std::span<const std::uint8_t> held,
                                std::span<const std::uint8_t> now, FrameSize size, FrameArea area);
  // The same with frames read in place: `held` shows the whole frame, `now` at least `area`.
  std::optional<FrameMove> find(const FrameView& held, const FrameView& now, FrameSize size,
                                FrameArea area);

  // The bounds of where the two frames differed, from the last `find`.
  FrameArea differing() const { return differing_; }

 private:
  FrameArea bounds(const FrameView& held, const FrameView& now, FrameArea area) const;
  std::optional<FrameMove> vertical(const FrameView& held, const FrameView& now, FrameArea box);
  std::optional<FrameMove> horizontal(const FrameView& held, const FrameView& now, FrameArea box);
  bool mayHaveMoved(const FrameView& held, const FrameView& now, FrameArea box,
                    bool sideways) const;
  // A shift and the run of lines [first, end) of the new frame that it explains.
  struct Run {
    int shift, first, end;
  };
  // The shift whose run is longest among those most lines vote for, from the line hashes of
  // both frames (none when too few lines agree on any); fills `sorted_` and `votes_`.
  std::optional<Run> bestRun(const std::vector<std::uint64_t>& heldHashes,
                             const std::vector<std::uint64_t>& nowHashes);
  // The longest run of lines i with nowHashes[i] == heldHashes[i - shift]: [first, end).
  static std::pair<int, int> longestRun(const std::vector<std::uint64_t>& heldHashes,
                                        const std::vector<std::uint64_t>& nowHashes, int shift);
  bool equal(const FrameView& held, const FrameView& now, const FrameMove& move) const;

  FrameSize size_;
  FrameArea differing_;
  std::vector<std::uint64_t> heldHashes_, nowHashes_;
  std::vector<std::pair<std::uint64_t, int>> sorted_;
  std::vector<int> votes_;
};
