// The update builder with a source that says what changed: random sequences of painted areas,
// size changes, full requests and skipped rounds, each update compared byte for byte with a
// builder that compares every tile of the same frames.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Fakes.hpp"
#include "PaintedScreen.hpp"
#include "rfb/RfbProtocol.hpp"
#include "rfb/UpdateBuilder.hpp"

namespace {

std::vector<std::uint8_t> bytesOf(const std::optional<std::span<const std::uint8_t>>& message) {
  if (!message) return {};
  return {message->begin(), message->end()};
}

TEST(UpdateBuilder, ChangedAreasSendExactlyWhatTheFullCompareSends) {
  const PixelFormat rgb565{16, 16, false, true, 31, 63, 31, 11, 5, 0};
  // Each viewer follows size changes (DesktopSize); named fields, as the settings keep growing.
  const ViewerSettings cases[] = {
      {.format = {}, .zlib = false, .desktopSize = true},
      {.format = {}, .zlib = true, .desktopSize = true},
      {.format = rgb565, .zlib = false, .desktopSize = true},
      {.format = {}, .zlib = true, .copyRect = true, .desktopSize = true},
      {.format = rgb565,
       .zlib = true,
       .tight = true,
       .desktopSize = true,
       .preferred = rfb::kTight},
      {.format = {},
       .zlib = true,
       .tight = true,
       .copyRect = true,
       .desktopSize = true,
       .preferred = rfb::kTight},
  };
  // A source that copies into the builder's buffer, one that lends its frames, which the
  // builder also rests on now and then, and one that lends only what changed.
  using Lending = PaintedScreen::Lending;
  for (const Lending lending : {Lending::none, Lending::wholeFrames, Lending::changes})
    for (const auto& settings : cases) {
      SCOPED_TRACE("lending " + std::to_string(static_cast<int>(lending)));
      // Sizes that are not a multiple of the tile, so the last column and band are partial.
      PaintedScreen screen({300, 200}, lending);
      WholeFrames whole(screen);
      UpdateBuilder byArea(screen), byTile(whole);
      byArea.announce(screen.size());
      byTile.announce(screen.size());
      std::mt19937 random(17);
      auto pick = [&](int from, int to) { return std::uniform_int_distribution(from, to)(random); };
      // Areas near tile edges find off-by-one mistakes sooner than uniform ones.
      auto coordinate = [&](int limit) {
        const int tile = pick(0, limit / UpdateBuilder::tile);
        return std::min(limit - 1, std::max(0, tile * UpdateBuilder::tile + pick(-2, 2)));
      };
      int updates = 0;
      for (int step = 0; step < 400; ++step) {
        const int what = pick(0, 19);
        if (what == 0) {
          screen.resize({pick(1, 330), pick(1, 230)});
        } else {
          for (int n = pick(0, 3); n > 0; --n) {
            const FrameSize size = screen.size();
            screen.paint(
                {coordinate(size.width), coordinate(size.height), pick(1, 70), pick(1, 70)},
                static_cast<std::uint8_t>(pick(0, 3)), what != 1);
          }
        }
        if (what == 2) continue;  // no round: the next one catches up over several frames
        const bool full = what == 3;
        const auto a = bytesOf(byArea.build(settings, full));
        ASSERT_EQ(a, bytesOf(byTile.build(settings, full))) << "step " << step;
        if (!a.empty()) ++updates;
        // Resting right after an update lets go of the builder's copy; the paint that follows
        // must then leave the lent frame alone.
        if (pick(0, 7) == 0) byArea.rest();
      }
      EXPECT_GT(updates, 200);
      // The areas spared copies: far less than a frame a round; a lending source copies nothing.
      EXPECT_LT(screen.copied, std::int64_t{300} * 200 * 400 / 4);
      if (lending != Lending::none) {
        EXPECT_EQ(screen.copied, 0);
        EXPECT_GT(screen.loans, 200);
      }
      // Some frames were painted on while the builder rested on the lent one.
      if (lending == Lending::wholeFrames) {
        EXPECT_GT(screen.copiesOnLoan, 0);
      }
    }
}

}  // namespace
