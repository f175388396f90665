#include "screen/DisplayModeLease.hpp"

#include <gtest/gtest.h>

#include "TemporaryLog.hpp"

namespace {

using platform::DisplayMode;

class FakeModes : public platform::DisplayModes {
 public:
  std::optional<DisplayMode> current(std::uint32_t) override { return now; }
  std::vector<DisplayMode> all(std::uint32_t) override { return modes; }
  int set(std::uint32_t, const DisplayMode& mode) override {
    sets.push_back(mode);
    if (refuse) return refuse;
    now = mode;
    return 0;
  }
  std::optional<DisplayMode> now;
  std::vector<DisplayMode> modes;
  std::vector<DisplayMode> sets;
  int refuse = 0;
};

// Log lines are read back from the log file of a temporary root.
class Lease : public ::testing::Test {
 protected:
  TemporaryLog log{"qm-lease"};
  FakeModes modes;
  const DisplayMode big{2560, 1440, 2560, 1, true}, mid{1920, 1080, 1920, 2, true},
      midHiDpi{1920, 1080, 3840, 3, true}, small{1280, 800, 1280, 4, true},
      hidden{1600, 900, 1600, 5, false};

  void SetUp() override {
    modes.modes = {big, mid, midHiDpi, small, hidden};
    modes.now = big;
  }
};

TEST_F(Lease, AppliesTheBestFitAndRestoresIt) {
  const auto lease =
      DisplayModeLease::apply(modes, 7, *AgentDisplay::Viewport::make(2000, 1200), log.sink());
  ASSERT_TRUE(lease);
  EXPECT_EQ(modes.now, midHiDpi);  // same area as `mid`, larger pixel width
  EXPECT_EQ(lease->appliedId(), 3);
  lease->restore(modes);
  EXPECT_EQ(modes.now, big);
  EXPECT_TRUE(log.has("Auto resolution: 2560x1440 -> 1920x1080, viewer 2000x1200."));
  EXPECT_TRUE(log.has("Auto resolution: restore 2560x1440, status 0."));
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(Lease, NothingToDoOrRefused) {
  // The fitting mode is the current one: no change, no log line.
  modes.now = mid;
  EXPECT_FALSE(
      DisplayModeLease::apply(modes, 7, *AgentDisplay::Viewport::make(1920, 1080), log.sink()));
  EXPECT_TRUE(modes.sets.empty());
  EXPECT_TRUE(log.lines().empty());
  // No mode fits; modes not usable for the desktop are never chosen.
  EXPECT_FALSE(
      DisplayModeLease::apply(modes, 7, *AgentDisplay::Viewport::make(1000, 700), log.sink()));
  modes.now = big;
  EXPECT_TRUE(
      DisplayModeLease::apply(modes, 7, *AgentDisplay::Viewport::make(1700, 950), log.sink()));
  EXPECT_EQ(modes.now, small);  // never the 1600x900 mode that is not for the desktop
  modes.refuse = -1000;
  modes.now = big;
  EXPECT_FALSE(
      DisplayModeLease::apply(modes, 7, *AgentDisplay::Viewport::make(1300, 850), log.sink()));
  EXPECT_TRUE(
      log.has("Auto resolution: no display mode fits 1000x700; keeping the current display."));
  EXPECT_TRUE(log.has("Auto resolution: 2560x1440 -> 1280x800, viewer 1700x950."));
  EXPECT_TRUE(log.has(
      "Auto resolution: the system refused display mode change (-1000); keeping the current display."));
  EXPECT_EQ(log.lines().size(), 3u);
}

TEST_F(Lease, RestoreLeavesAModeSomeoneElseChose) {
  const auto lease =
      DisplayModeLease::apply(modes, 7, *AgentDisplay::Viewport::make(1300, 850), log.sink());
  ASSERT_TRUE(lease);
  modes.now = big;  // the person changed it meanwhile
  const auto setsBefore = modes.sets.size();
  lease->restore(modes);
  EXPECT_EQ(modes.sets.size(), setsBefore);
  EXPECT_FALSE(log.startingWith("Auto resolution: restore"));
}

}  // namespace
