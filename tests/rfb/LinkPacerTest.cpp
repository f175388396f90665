// The link pacer's decisions, replayed on an injected clock.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rfb/LinkPacer.hpp"

namespace {

using std::chrono::milliseconds;

// One backlog reading at a time after the start, and what the pacer then says.
struct Step {
  int at;  // ms after the start
  std::size_t queued;
  int level;
  std::optional<int> quality;  // for a viewer that asked for 8
  int spacing;                 // ms
};

struct PacerCase {
  std::string name;
  std::vector<Step> steps;
};

void PrintTo(const PacerCase& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t kHigh = 200000;  // above the default high mark
constexpr std::size_t kMid = 50000;    // between the marks
constexpr std::size_t kLow = 1000;     // below the low mark

class Pacer : public ::testing::TestWithParam<PacerCase> {};

TEST_P(Pacer, FollowsTheBacklogWithHysteresis) {
  LinkPacer::Config config;  // high 96 KiB, low 24 KiB, down every 250 ms, up after 1 s, 66 ms
  LinkPacer pacer(config);
  const auto start = LinkPacer::Clock::time_point{} + std::chrono::hours(1);
  for (const Step& s : GetParam().steps) {
    pacer.observe(start + milliseconds(s.at), s.queued);
    SCOPED_TRACE("at " + std::to_string(s.at) + " ms");
    EXPECT_EQ(pacer.level(), s.level);
    EXPECT_EQ(pacer.quality(8), s.quality);
    EXPECT_EQ(pacer.spacing(), milliseconds(s.spacing));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pacer,
    ::testing::Values(PacerCase{"DrainedLinkKeepsTheViewersChoice",
                                {{0, 0, 0, 8, 66}, {5000, kLow, 0, 8, 66}, {9000, kMid, 0, 8, 66}}},
                      PacerCase{"BacklogLowersQualityFirstThenRate",
                                {{0, kHigh, 1, 7, 66},
                                 {100, kHigh, 1, 7, 66},  // too soon for another step
                                 {250, kHigh, 2, 5, 66},
                                 {500, kHigh, 3, 3, 66},
                                 {750, kHigh, 4, 1, 66},
                                 {1000, kHigh, 5, 1, 132},
                                 {1250, kHigh, 6, 1, 264},
                                 {1500, kHigh, 7, 1, 528},
                                 {1750, kHigh, 7, 1, 528}}},  // the bottom holds
                      PacerCase{
                          "BetweenTheMarksTheLevelHolds",
                          {{0, kHigh, 1, 7, 66}, {300, kMid, 1, 7, 66}, {5000, kMid, 1, 7, 66}}},
                      PacerCase{"DrainedLinkStepsUpOneLevelPerSecond",
                                {{0, kHigh, 1, 7, 66},
                                 {250, kHigh, 2, 5, 66},
                                 {300, kLow, 2, 5, 66},
                                 {1200, kLow, 2, 5, 66},  // not yet a second since the drain began
                                 {1300, kLow, 1, 7, 66},
                                 {1800, kLow, 1, 7, 66},  // each step needs its own second
                                 {2300, kLow, 0, 8, 66}}},
                      PacerCase{"ARiseInBetweenRestartsTheDrainedStretch",
                                {{0, kHigh, 1, 7, 66},
                                 {100, kLow, 1, 7, 66},
                                 {900, kMid, 1, 7, 66},
                                 {1200, kLow, 1, 7, 66},
                                 {2100, kLow, 1, 7, 66},  // only 900 ms drained since 1200
                                 {2200, kLow, 0, 8, 66}}}),
    [](const auto& c) { return c.param.name; });

TEST(PacerQuality, AViewerWithoutQualityKeepsLosslessAndLowerWishesStay) {
  LinkPacer pacer(LinkPacer::Config{});
  const auto t = LinkPacer::Clock::time_point{};
  pacer.observe(t, kHigh);
  pacer.observe(t + milliseconds(250), kHigh);  // cap 5
  EXPECT_EQ(pacer.quality(std::nullopt), std::nullopt);
  EXPECT_EQ(pacer.quality(2), 2);
  EXPECT_EQ(pacer.quality(9), 5);
}

TEST(PacerCeiling, NoNewUpdateWhileTheLinkHoldsMoreThanTheCeiling) {
  LinkPacer::Config config;
  config.ceiling = 1000;
  LinkPacer pacer(config);
  EXPECT_TRUE(pacer.mayStart(1000));
  EXPECT_FALSE(pacer.mayStart(1001));
}

}  // namespace
