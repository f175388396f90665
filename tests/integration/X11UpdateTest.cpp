// Updates built from a real X display through the capture's changed areas, checked update by
// update against the same frames compared tile by tile in full: the rectangles and pixels
// sent must be identical, at the display's size and scaled down for a lower maximum height;
// and the scaler remaking only where a change reaches.
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "Fakes.hpp"
#include "NullInputPlatform.hpp"
#include "Tasks.hpp"
#include "XServer.hpp"
#include "platform/linux/AreaScaler.hpp"
#include "platform/linux/X11DisplayModes.hpp"
#include "platform/linux/X11Screen.hpp"
#include "rfb/UpdateBuilder.hpp"
#include "screen/MacScreen.hpp"

// Xlib's macros would clash with the headers above, so it comes last.
#include "XClient.hpp"

namespace {

using namespace std::chrono_literals;

// Passes captures and loans through and counts those that took less than a whole frame.
class Recorded : public ForwardingScreen {
 public:
  using ForwardingScreen::ForwardingScreen;
  std::optional<LentFrame> lendChanges(int width, int height,
                                       std::optional<std::uint64_t> held) override {
    auto lent = ForwardingScreen::lendChanges(width, height, held);
    if (lent &&
        std::int64_t{lent->changed.width} * lent->changed.height < std::int64_t{width} * height) {
      ++partial;
    }
    return lent;
  }
  std::optional<CapturedFrame> captureChanges(std::span<std::uint8_t> into, int width, int height,
                                              std::optional<std::uint64_t> held) override {
    auto taken = ForwardingScreen::captureChanges(into, width, height, held);
    if (taken &&
        std::int64_t{taken->changed.width} * taken->changed.height < std::int64_t{width} * height) {
      ++partial;
    }
    return taken;
  }
  int partial = 0;
};

// Waits until the screen has delivered no new frame for a while, so both builders look at
// the same one.
void settle(const ScreenSource& screen) {
  auto last = screen.frameNumber();
  auto quietSince = std::chrono::steady_clock::now();
  const auto end = quietSince + 5s;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    const auto now = screen.frameNumber();
    if (now != last) {
      last = now;
      quietSince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - quietSince > 250ms) {
      return;
    }
  }
}

std::vector<std::uint8_t> bytesOf(const std::optional<std::span<const std::uint8_t>>& message) {
  if (!message) return {};
  return {message->begin(), message->end()};
}

TEST(X11Updates, ChangedAreasSendExactlyWhatTheFullCompareSends) {
  struct Case {
    std::optional<int> maxHeight;
    bool zlib;
  };
  const Case cases[] = {{std::nullopt, false}, {std::nullopt, true}, {300, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxHeight ? "scaled to " + std::to_string(*c.maxHeight) : "unscaled");
    // Sizes that are not a multiple of the tile, so the last column and band are partial.
    XServer server(XServer::Kind::xvfb, "650x470");
    XClient client(server.name());
    ASSERT_TRUE(client.ok()) << "Xvfb did not start";
    client.fill(0, 0, client.width(), client.height(), 0x202020);

    X11Screen platform(server.name());
    NullInputPlatform input;
    X11DisplayModes modes(server.name());
    MacScreen screen(platform, input, modes, [](const std::string&) {});
    boost::asio::io_context io;
    const std::optional<AgentDisplay::Viewport> viewport;
    runTask(io, screen.start(c.maxHeight, viewport, false));

    Recorded recorded(screen);
    WholeFrames whole(screen);
    UpdateBuilder byArea(recorded), byTile(whole);
    const ViewerSettings settings{{}, c.zlib, false};
    settle(screen);
    byArea.announce(screen.size());
    byTile.announce(screen.size());
    ASSERT_EQ(bytesOf(byArea.build(settings, true)), bytesOf(byTile.build(settings, true)));

    std::mt19937 random(17);
    auto pick = [&](int from, int to) { return std::uniform_int_distribution(from, to)(random); };
    int updates = 0;
    for (int step = 0; step < 40; ++step) {
      // Typing-sized marks, larger blocks, several marks far apart, the pointer moving over
      // unchanged pixels, or nothing at all.
      const int kind = pick(0, 4);
      const int marks = kind == 2 ? pick(2, 4) : (kind <= 1 ? 1 : 0);
      for (int m = 0; m < marks; ++m) {
        const int w = kind == 1 ? pick(60, 400) : pick(1, 20);
        const int h = kind == 1 ? pick(60, 300) : pick(1, 20);
        client.fill(pick(0, client.width() - 1), pick(0, client.height() - 1), w, h,
                    static_cast<std::uint32_t>(pick(0, 0xffffff)));
      }
      if (kind == 3) client.warpPointer(pick(0, client.width() - 1), pick(0, client.height() - 1));
      settle(screen);
      const auto a = bytesOf(byArea.build(settings, false));
      const auto b = bytesOf(byTile.build(settings, false));
      ASSERT_EQ(a, b) << "step " << step << ", kind " << kind;
      if (!a.empty()) ++updates;
    }
    // The sequence did make updates, and the changed areas did spare whole copies.
    EXPECT_GT(updates, 15);
    EXPECT_GT(recorded.partial, 15);
    screen.stop();
  }
}

TEST(AreaScaler, RemakingWhereAChangeReachesGivesTheWholeScale) {
  struct Case {
    int sourceWidth, sourceHeight, width, height;
  };
  const Case cases[] = {
      {640, 480, 320, 240}, {650, 470, 413, 299}, {100, 80, 100, 80}, {90, 70, 160, 120}};
  std::mt19937 random(5);
  auto pick = [&](int from, int to) { return std::uniform_int_distribution(from, to)(random); };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sourceWidth) + "→" + std::to_string(c.width));
    AreaScaler scaler(c.sourceWidth, c.sourceHeight, c.width, c.height);
    std::vector<std::uint8_t> source(static_cast<std::size_t>(c.sourceWidth) * c.sourceHeight * 4);
    for (auto& b : source) b = static_cast<std::uint8_t>(pick(0, 255));
    std::vector<std::uint8_t> kept(static_cast<std::size_t>(c.width) * c.height * 4);
    scaler.scale(source.data(), c.sourceWidth * 4, kept.data());
    for (int round = 0; round < 20; ++round) {
      const int x = pick(0, c.sourceWidth - 1), y = pick(0, c.sourceHeight - 1);
      const FrameArea changed{x, y, pick(1, c.sourceWidth - x), pick(1, c.sourceHeight - y)};
      for (int r = changed.y; r < changed.y + changed.height; ++r) {
        for (int b = changed.x * 4; b < (changed.x + changed.width) * 4; ++b) {
          source[static_cast<std::size_t>(r) * c.sourceWidth * 4 + b] =
              static_cast<std::uint8_t>(pick(0, 255));
        }
      }
      scaler.scale(source.data(), c.sourceWidth * 4, kept.data(), scaler.affected(changed));
      std::vector<std::uint8_t> whole(kept.size());
      scaler.scale(source.data(), c.sourceWidth * 4, whole.data());
      ASSERT_EQ(kept, whole) << "round " << round;
    }
  }
}

}  // namespace
