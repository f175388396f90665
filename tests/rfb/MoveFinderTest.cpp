// Finding scrolled and moved parts of a frame: what is found, and that it is always exact.
#include "rfb/MoveFinder.hpp"

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

// Found by the test's printer through the type's (global) namespace.
void PrintTo(const FrameMove& m, std::ostream* os) {
  *os << "(" << m.to.x << ", " << m.to.y << ", " << m.to.width << ", " << m.to.height << ") by ("
      << m.dx << ", " << m.dy << ")";
}

namespace {

constexpr FrameSize kSize{320, 240};

using Pixels = std::vector<std::uint8_t>;

std::uint8_t* at(Pixels& p, int x, int y) {
  return p.data() + (static_cast<std::size_t>(y) * kSize.width + x) * 4;
}

void fillRandom(Pixels& p, FrameArea a, std::uint32_t seed) {
  std::mt19937 random(seed);
  for (int y = a.y; y < a.y + a.height; ++y) {
    for (int x = a.x; x < a.x + a.width; ++x) {
      const std::uint32_t v = random() | 0xFF000000u;
      std::memcpy(at(p, x, y), &v, 4);
    }
  }
}

void fillColour(Pixels& p, FrameArea a, std::uint32_t bgra) {
  for (int y = a.y; y < a.y + a.height; ++y) {
    for (int x = a.x; x < a.x + a.width; ++x) std::memcpy(at(p, x, y), &bgra, 4);
  }
}

// Rows of "text" with a blank row after every three, so many rows repeat; with `sameRows`, the
// three rows of ink of each line are the same too.
void fillText(Pixels& p, FrameArea a, int firstLine, bool sameRows = false) {
  for (int y = a.y; y < a.y + a.height; ++y) {
    const int line = y - a.y + firstLine;
    std::mt19937 random(static_cast<std::uint32_t>(sameRows ? line / 4 : line));
    for (int x = a.x; x < a.x + a.width; ++x) {
      const bool ink = line % 4 != 3 && (random() & 3) == 0;
      const std::uint32_t v = ink ? 0xFF303030u : 0xFFFFFFFFu;
      std::memcpy(at(p, x, y), &v, 4);
    }
  }
}

// Moves the pixels of `area` by (dx, dy) inside it, filling what it uncovers with new pixels.
void scroll(Pixels& p, FrameArea area, int dx, int dy, std::uint32_t seed) {
  const Pixels before = p;
  fillRandom(p, area, seed);
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x; x < area.x + area.width; ++x) {
      const int sx = x - dx, sy = y - dy;
      if (sx >= area.x && sx < area.x + area.width && sy >= area.y && sy < area.y + area.height) {
        std::memcpy(at(p, x, y),
                    before.data() + (static_cast<std::size_t>(sy) * kSize.width + sx) * 4, 4);
      }
    }
  }
}

struct MoveCase {
  const char* name;
  // Paints the frame the viewer holds and the new frame.
  std::function<void(Pixels& held)> paint;
  std::function<void(Pixels& now)> change;
  std::optional<FrameMove> expected;
  // Where the caller says the frames may differ (the whole frame when empty).
  FrameArea area;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class Moves : public ::testing::TestWithParam<MoveCase> {};

TEST_P(Moves, FindsTheMoveAndItIsExact) {
  const MoveCase& c = GetParam();
  Pixels held(static_cast<std::size_t>(kSize.width) * kSize.height * 4);
  fillRandom(held, {0, 0, kSize.width, kSize.height}, 1);
  c.paint(held);
  Pixels now = held;
  c.change(now);
  MoveFinder finder;
  const FrameArea area = c.area.empty() ? FrameArea{0, 0, kSize.width, kSize.height} : c.area;
  const auto move = finder.find(held, now, kSize, area);
  EXPECT_EQ(move, c.expected);
  if (!move) return;
  const FrameArea from = move->from();
  for (int y = 0; y < move->to.height; ++y) {
    ASSERT_EQ(std::memcmp(at(now, move->to.x, move->to.y + y), at(held, from.x, from.y + y),
                          static_cast<std::size_t>(move->to.width) * 4),
              0)
        << "row " << y << " of the move is not what the held frame has at its source";
  }
}

const FrameArea kRegion{40, 30, 200, 150};

void nothing(Pixels&) {}

INSTANTIATE_TEST_SUITE_P(
    Cases, Moves,
    ::testing::Values(
        MoveCase{"ScrollUp", nothing, [](Pixels& p) { scroll(p, kRegion, 0, -7, 2); },
                 FrameMove{{40, 30, 200, 143}, 0, -7}},
        MoveCase{"ScrollDown", nothing, [](Pixels& p) { scroll(p, kRegion, 0, 12, 2); },
                 FrameMove{{40, 42, 200, 138}, 0, 12}},
        MoveCase{"ScrollLeft", nothing, [](Pixels& p) { scroll(p, kRegion, -9, 0, 2); },
                 FrameMove{{40, 30, 191, 150}, -9, 0}},
        MoveCase{"ScrollRight", nothing, [](Pixels& p) { scroll(p, kRegion, 5, 0, 2); },
                 FrameMove{{45, 30, 195, 150}, 5, 0}},
        // A page of text with blank lines, whose repeated rows must not mislead the votes.
        MoveCase{"TextScrollsUp", [](Pixels& p) { fillText(p, kRegion, 0); },
                 [](Pixels& p) { fillText(p, kRegion, 8); }, FrameMove{{40, 30, 200, 142}, 0, -8}},
        MoveCase{"TextOfRepeatedRowsScrollsUp", [](Pixels& p) { fillText(p, kRegion, 0, true); },
                 [](Pixels& p) { fillText(p, kRegion, 8, true); },
                 FrameMove{{40, 30, 200, 142}, 0, -8}},
        // The whole frame scrolls: the move touches every edge.
        MoveCase{"WholeFrameScrollsUp", nothing,
                 [](Pixels& p) {
                   scroll(p, {0, 0, kSize.width, kSize.height}, 0, -16, 3);
                 },
                 FrameMove{{0, 0, 320, 224}, 0, -16}},
        // A window dragged over a plain background, down and then right: it lands partly on
        // itself, and the place it left shows the background.
        MoveCase{"WindowDraggedDown",
                 [](Pixels& p) {
                   fillColour(p, {0, 0, 320, 240}, 0xFF336699u);
                   fillRandom(p, {50, 40, 100, 80}, 4);
                 },
                 [](Pixels& p) {
                   scroll(p, {50, 40, 100, 110}, 0, 30, 5);
                   fillColour(p, {50, 40, 100, 30}, 0xFF336699u);
                 },
                 FrameMove{{50, 70, 100, 80}, 0, 30}},
        MoveCase{"WindowDraggedRightPastItsWidth",
                 [](Pixels& p) {
                   fillColour(p, {0, 0, 320, 240}, 0xFF336699u);
                   fillRandom(p, {20, 40, 100, 80}, 4);
                 },
                 [](Pixels& p) {
                   fillColour(p, {0, 0, 320, 240}, 0xFF336699u);
                   fillRandom(p, {170, 40, 100, 80}, 4);
                 },
                 FrameMove{{170, 40, 100, 80}, 150, 0}},
        // Random changes, and a region filled anew: nothing moved.
        MoveCase{"NoMove", nothing,
                 [](Pixels& p) {
                   fillRandom(p, {60, 60, 100, 100}, 9);
                 },
                 std::nullopt},
        MoveCase{"NoiseOverAScroll", nothing,
                 [](Pixels& p) {
                   scroll(p, kRegion, 0, -7, 2);
                   for (int y = kRegion.y; y < kRegion.y + kRegion.height; y += 5) {
                     fillRandom(p, {kRegion.x + y % 50, y, 3, 1}, static_cast<std::uint32_t>(y));
                   }
                 },
                 std::nullopt},
        // A scroll further than the region is high leaves nothing of the old picture.
        MoveCase{"ShiftLargerThanTheRegion", nothing,
                 [](Pixels& p) {
                   scroll(p, {40, 30, 200, 40}, 0, -60, 2);
                 },
                 std::nullopt},
        // Too small to be worth a rectangle of its own.
        MoveCase{"TooSmall", nothing,
                 [](Pixels& p) {
                   scroll(p, {10, 10, 40, 40}, 0, -4, 2);
                 },
                 std::nullopt},
        // Only what the caller says may differ is looked at.
        MoveCase{"OutsideTheGivenArea", nothing, [](Pixels& p) { scroll(p, kRegion, 0, -7, 2); },
                 std::nullopt, FrameArea{250, 0, 70, 240}}),
    [](const auto& param) { return param.param.name; });

}  // namespace
