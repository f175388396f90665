// Update building, pixel conversion, zlib and the send loop.
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "RfbSession.hpp"
#include "rfb/RfbProtocol.hpp"
#include "rfb/UpdateBuilder.hpp"

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

namespace {

// An encoding viewers list that this server never sends (ZRLE).
constexpr std::int32_t kZrle = 16;

struct RectHeader {
  int x, y, width, height;
  std::int32_t encoding;
  friend bool operator==(const RectHeader&, const RectHeader&) = default;
};

std::ostream& operator<<(std::ostream& os, const RectHeader& r) {
  return os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ", "
            << r.encoding << ")";
}

// The rectangle headers of a message whose rectangles are raw, CopyRect or DesktopSize.
std::vector<RectHeader> headers(std::span<const std::uint8_t> m, int bpp = 4) {
  std::vector<RectHeader> out;
  std::size_t at = 4;
  for (int i = 0, n = bytes::be16(m, 2); i < n; ++i) {
    RectHeader r{bytes::be16(m, at), bytes::be16(m, at + 2), bytes::be16(m, at + 4),
                 bytes::be16(m, at + 6), static_cast<std::int32_t>(bytes::be32(m, at + 8))};
    at += 12;
    if (r.encoding == rfb::kRaw) at += static_cast<std::size_t>(r.width) * r.height * bpp;
    if (r.encoding == rfb::kCopyRect) at += 4;
    out.push_back(r);
  }
  EXPECT_EQ(at, m.size()) << "message length does not match its rectangles";
  return out;
}

struct TileCase {
  const char* name;
  FrameSize size;
  std::vector<std::pair<int, int>> changed;
  std::vector<RectHeader> expected;
};

void PrintTo(const TileCase& c, std::ostream* os) { *os << c.name; }

class Tiles : public ::testing::TestWithParam<TileCase> {};

TEST_P(Tiles, ChangedPixelsBecomeTheirBoundingRectangles) {
  const TileCase& c = GetParam();
  FakeScreen screen(c.size);
  UpdateBuilder builder(screen);
  builder.announce(c.size);
  ViewerSettings settings;
  auto first = builder.build(settings, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(headers(*first),
            (std::vector<RectHeader>{{0, 0, c.size.width, c.size.height, rfb::kRaw}}));
  EXPECT_FALSE(builder.build(settings, false)) << "nothing changed, nothing to send";

  for (auto [x, y] : c.changed) screen.set(x, y, 1, 2, 3);
  auto update = builder.build(settings, false);
  ASSERT_TRUE(update);
  EXPECT_EQ(headers(*update), c.expected);
  EXPECT_FALSE(builder.build(settings, false)) << "the changed frame became the previous one";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Tiles,
    ::testing::Values(
        TileCase{"OnePixel", {1920, 1080}, {{100, 70}}, {{100, 70, 1, 1, rfb::kRaw}}},
        TileCase{"GapBetweenTiles",
                 {1920, 1080},
                 {{0, 0}, {130, 5}},
                 {{0, 0, 1, 1, rfb::kRaw}, {130, 5, 1, 1, rfb::kRaw}}},
        // Neighbouring tiles' changes join only where one rectangle costs less than two.
        TileCase{"AdjacentTiles",
                 {1920, 1080},
                 {{63, 0}, {64, 63}},
                 {{63, 0, 1, 1, rfb::kRaw}, {64, 63, 1, 1, rfb::kRaw}}},
        TileCase{"AcrossATileEdge",
                 {1920, 1080},
                 {{63, 10}, {64, 10}, {64, 11}},
                 {{63, 10, 2, 2, rfb::kRaw}}},
        TileCase{"PartialEdgeTiles", {1000, 700}, {{999, 699}}, {{999, 699, 1, 1, rfb::kRaw}}},
        TileCase{"RunToRightEdge",
                 {1000, 700},
                 {{900, 10}, {990, 10}, {999, 12}},
                 {{900, 10, 1, 1, rfb::kRaw}, {990, 10, 10, 3, rfb::kRaw}}},
        TileCase{"TwoBands",
                 {1000, 700},
                 {{0, 0}, {0, 64}},
                 {{0, 0, 1, 1, rfb::kRaw}, {0, 64, 1, 1, rfb::kRaw}}}),
    [](const auto& param) { return param.param.name; });

TEST(UpdateBuilder, SizeChangeAnnouncesDesktopSizeThenAFullFrame) {
  FakeScreen screen({1440, 900});
  UpdateBuilder builder(screen);
  builder.announce({1440, 900});
  ViewerSettings settings;
  settings.desktopSize = true;
  ASSERT_TRUE(builder.build(settings, false));
  screen.resize({1920, 1080});
  auto update = builder.build(settings, false);
  ASSERT_TRUE(update);
  EXPECT_EQ(headers(*update), (std::vector<RectHeader>{{0, 0, 1920, 1080, rfb::kDesktopSize},
                                                       {0, 0, 1920, 1080, rfb::kRaw}}));
  EXPECT_EQ(builder.size(), (FrameSize{1920, 1080}));

  // Without a frame of the new size yet, the size alone goes out; the frame follows.
  screen.resize({800, 600});
  screen.available = false;
  update = builder.build(settings, false);
  ASSERT_TRUE(update);
  EXPECT_EQ(headers(*update), (std::vector<RectHeader>{{0, 0, 800, 600, rfb::kDesktopSize}}));
  EXPECT_FALSE(builder.build(settings, false));
  screen.available = true;
  update = builder.build(settings, false);
  ASSERT_TRUE(update);
  EXPECT_EQ(headers(*update), (std::vector<RectHeader>{{0, 0, 800, 600, rfb::kRaw}}));

  // An empty screen is announced but has nothing to send.
  screen.resize({0, 0});
  EXPECT_FALSE(builder.build(settings, false));
  EXPECT_EQ(builder.size(), (FrameSize{0, 0}));
}

TEST(UpdateBuilder, SizeChangeWithoutDesktopSizeEndsTheSession) {
  FakeScreen screen({1440, 900});
  UpdateBuilder builder(screen);
  builder.announce({1440, 900});
  screen.resize({1920, 1080});
  try {
    builder.build(ViewerSettings{}, false);
    FAIL() << "no error";
  } catch (const RfbError& e) {
    EXPECT_EQ(e.description(), "The screen size changed and the viewer can't follow it.");
  }
}

TEST(UpdateBuilder, NoFrameYetSendsNothing) {
  FakeScreen screen({64, 64});
  screen.available = false;
  UpdateBuilder builder(screen);
  builder.announce({64, 64});
  EXPECT_FALSE(builder.build(ViewerSettings{}, true));
}

TEST(UpdateBuilder, AnUnchangedFrameNumberSkipsTheCaptureUnlessAFullFrameIsAsked) {
  FakeScreen screen({64, 64});
  screen.number = 1;
  UpdateBuilder builder(screen);
  builder.announce({64, 64});
  ASSERT_TRUE(builder.build(ViewerSettings{}, true));
  EXPECT_EQ(screen.captures, 1);

  screen.set(3, 3, 1, 2, 3);  // new pixels the source has not numbered yet
  EXPECT_FALSE(builder.build(ViewerSettings{}, false));
  EXPECT_EQ(screen.captures, 1);

  screen.number = 2;
  EXPECT_TRUE(builder.build(ViewerSettings{}, false));
  EXPECT_EQ(screen.captures, 2);

  EXPECT_TRUE(builder.build(ViewerSettings{}, true));  // a full request always captures
  EXPECT_EQ(screen.captures, 3);
}

PixelFormat format(int bpp, int depth, bool big, int rmax, int gmax, int bmax, int rs, int gs,
                   int bs) {
  return PixelFormat{bpp, depth, big, true, rmax, gmax, bmax, rs, gs, bs};
}

TEST(PixelFormat, WireFormRoundTripsAndSixteenBitExample) {
  const PixelFormat f = format(16, 16, false, 31, 63, 31, 11, 5, 0);
  auto wire = f.bytes();
  EXPECT_EQ(wire,
            (std::array<std::uint8_t, 16>{16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0}));
  EXPECT_EQ(PixelFormat::parse(wire), f);
  const Bytes source = {0xFF, 0x00, 0xFF, 0xFF};  // blue, green, red, alpha
  Bytes out(2);
  f.convert(source, out);
  EXPECT_EQ(out, (Bytes{0x1F, 0xF8}));
}

// Every path against the colour formula written out directly, on random pixels.
TEST(PixelFormat, ConversionMatchesTheColourFormulaOnEveryPath) {
  std::mt19937 random(7);
  Bytes source(4 * 257);
  for (auto& b : source) b = static_cast<std::uint8_t>(random());
  for (const PixelFormat& f : {
           format(32, 24, false, 255, 255, 255, 0, 8, 16),  // red and blue swapped
           format(32, 32, false, 255, 255, 255, 0, 8, 16),  // the same at any depth
           format(32, 24, true, 255, 255, 255, 16, 8, 0),   // big-endian
           format(32, 32, false, 255, 255, 255, 16, 8, 0),  // default shifts, other depth
           format(16, 16, false, 31, 63, 31, 11, 5, 0),     // RGB565
           format(16, 15, true, 31, 31, 31, 10, 5, 0),      // RGB555 big-endian
           format(8, 8, false, 7, 7, 3, 0, 3, 6),           // BGR233
           format(8, 6, false, 3, 3, 3, 4, 2, 0),
           format(16, 16, false, 65535, 1, 1000, 0, 15, 3),  // maxima wider than their room
       }) {
    asio::io_context unused;
    MemoryPipe pipe(unused.get_executor());
    TestViewer reference(pipe.viewer());
    reference.format = f;
    Bytes out(source.size() / 4 * f.bytesPerPixel());
    f.convert(source, out);
    EXPECT_EQ(out, reference.expected(source))
        << "bpp " << f.bitsPerPixel << " shifts " << f.redShift << "/" << f.greenShift << "/"
        << f.blueShift;
  }
  // The default format is a plain copy, alpha included.
  Bytes copy(source.size());
  PixelFormat{}.convert(source, copy);
  EXPECT_EQ(copy, source);
}

TEST(PixelFormat, AcceptanceTest) {
  EXPECT_TRUE(PixelFormat{}.supported());
  EXPECT_TRUE(format(32, 8, false, 255, 255, 255, 16, 8, 0).supported());
  EXPECT_TRUE(format(8, 8, false, 7, 7, 3, 0, 3, 6).supported());
  EXPECT_FALSE(format(24, 24, false, 255, 255, 255, 16, 8, 0).supported());
  EXPECT_FALSE(format(16, 16, false, 31, 63, 31, 16, 5, 0).supported());
  EXPECT_FALSE(format(16, 16, false, 0, 63, 31, 11, 5, 0).supported());
  PixelFormat palette;
  palette.trueColour = false;
  EXPECT_FALSE(palette.supported());
}

// Inflates with one stream across calls, as a viewer does for a whole session.
class Inflater {
 public:
  Inflater() { inflateInit(&z_); }
  ~Inflater() { inflateEnd(&z_); }
  Bytes run(std::span<const std::uint8_t> in, std::size_t expect) {
    Bytes out(expect + 16);
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    inflate(&z_, Z_SYNC_FLUSH);
    EXPECT_EQ(z_.avail_in, 0u);
    out.resize(out.size() - z_.avail_out);
    return out;
  }

 private:
  z_stream z_{};
};

TEST(UpdateBuilder, ZlibRectanglesContinueOneStreamAndInflateToTheRawPixels) {
  FakeScreen screen({300, 200});
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x) screen.set(x, y, x & 0xFF, y & 0xFF, (x * y) & 0xFF);
  UpdateBuilder builder(screen);
  builder.announce({300, 200});
  ViewerSettings settings;
  settings.zlib = true;
  settings.format = format(16, 16, false, 31, 63, 31, 11, 5, 0);
  Inflater inflater;
  std::uint64_t payload = 0;

  for (int round = 0; round < 4; ++round) {
    if (round > 0) screen.set(50 * round, 30 * round, 9, 9, round);
    auto update = builder.build(settings, false);
    ASSERT_TRUE(update);
    const auto m = *update;
    std::size_t at = 4;
    ASSERT_EQ(bytes::be16(m, 2), 1);
    const int x = bytes::be16(m, at), y = bytes::be16(m, at + 2);
    const int w = bytes::be16(m, at + 4), h = bytes::be16(m, at + 6);
    EXPECT_EQ(static_cast<std::int32_t>(bytes::be32(m, at + 8)), rfb::kZlib);
    const std::size_t length = bytes::be32(m, at + 12);
    ASSERT_EQ(at + 16 + length, m.size());
    payload += length;
    const Bytes pixels =
        inflater.run(m.subspan(at + 16, length), static_cast<std::size_t>(w) * h * 2);
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(w) * h * 2);
    // Compare with the source converted directly.
    const Bytes all = screen.pixels();
    for (int r = 0; r < h; ++r) {
      Bytes row(static_cast<std::size_t>(w) * 2);
      settings.format.convert(std::span(all).subspan(((y + r) * 300 + x) * 4, w * 4), row);
      ASSERT_TRUE(std::equal(row.begin(), row.end(), pixels.begin() + r * w * 2));
    }
  }
  EXPECT_EQ(builder.bytesSent(), payload);
}

// A region scrolled up by 10 rows, with new rows below: one CopyRect from the viewer's own
// frame, first, then only the band of tiles that holds the new rows; nothing of it for a viewer
// that does not list CopyRect.
TEST(UpdateBuilder, AScrollGoesAsCopyRectFirstThenOnlyTheUncoveredRows) {
  const FrameSize size{640, 480};
  const FrameArea region{64, 64, 320, 256};
  std::mt19937 random(7);
  Bytes pixels(static_cast<std::size_t>(size.width) * size.height * 4);
  for (auto& b : pixels) b = static_cast<std::uint8_t>(random());
  for (bool copyRect : {true, false}) {
    SCOPED_TRACE(copyRect ? "CopyRect listed" : "CopyRect not listed");
    FakeScreen screen(size);
    screen.fill(pixels);
    UpdateBuilder builder(screen);
    builder.announce(size);
    ViewerSettings settings;
    settings.copyRect = copyRect;
    ASSERT_TRUE(builder.build(settings, false));

    Bytes scrolled = pixels;
    const std::size_t stride = static_cast<std::size_t>(size.width) * 4;
    for (int y = region.y; y < region.y + region.height; ++y) {
      for (int x = region.x * 4; x < (region.x + region.width) * 4; ++x) {
        scrolled[y * stride + x] = y + 10 < region.y + region.height
                                       ? pixels[(y + 10) * stride + x]
                                       : static_cast<std::uint8_t>(random());
      }
    }
    screen.fill(scrolled);
    const auto update = builder.build(settings, false);
    ASSERT_TRUE(update);
    if (copyRect) {
      EXPECT_EQ(headers(*update), (std::vector<RectHeader>{{64, 64, 320, 246, rfb::kCopyRect},
                                                           {64, 310, 320, 10, rfb::kRaw}}));
      EXPECT_EQ(bytes::be16(*update, 16), 64) << "source x";
      EXPECT_EQ(bytes::be16(*update, 18), 74) << "source y";
    } else {
      EXPECT_EQ(headers(*update), (std::vector<RectHeader>{{64, 64, 320, 64, rfb::kRaw},
                                                           {64, 128, 320, 64, rfb::kRaw},
                                                           {64, 192, 320, 64, rfb::kRaw},
                                                           {64, 256, 320, 64, rfb::kRaw}}));
    }
    EXPECT_FALSE(builder.build(settings, false)) << "the scrolled frame is what the viewer holds";
    // The next scroll starts from the frame the viewer holds after the first.
    screen.fill(pixels);
    ASSERT_TRUE(builder.build(settings, false));
    EXPECT_FALSE(builder.build(settings, false));
  }
}

class SendLoop : public RfbSessionTest {};

TEST_F(SendLoop, FirstRequestGetsTheWholeScreenThenOnlyChangedPixels) {
  for (int y = 0; y < 192; ++y)
    for (int x = 0; x < 256; ++x) screen.set(x, y, x, y, 7);
  start();
  viewerDoes([&]() -> asio::awaitable<void> {
    co_await viewer.handshake();
    co_await viewer.request(true);  // even an incremental first request gets everything
    auto rects = co_await viewer.readUpdate();
    EXPECT_EQ(rects.size(), 1u);
    EXPECT_EQ(viewer.framebuffer, viewer.expected(screen.pixels()));

    co_await viewer.request(true);
    co_await viewer.request(true);  // merged with the one before
    screen.set(100, 70, 1, 1, 1);
    rects = co_await viewer.readUpdate();
    CO_ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].x, 100);
    EXPECT_EQ(rects[0].y, 70);
    EXPECT_EQ(rects[0].width, 1);
    EXPECT_EQ(rects[0].height, 1);
    EXPECT_EQ(viewer.framebuffer, viewer.expected(screen.pixels()));
  }());
  // Two requests, one update: with the screen changing again and rounds passing, nothing
  // further is sent until the viewer asks. The rounds are counted by a second session on the
  // same screen and event loop, whose viewer gets two updates: each took a round of its send
  // loop, and ours, whose timer is due as early, went round as often.
  screen.set(0, 0, 5, 5, 5);
  MemoryPipe otherPipe(io.get_executor());
  TestViewer otherViewer(otherPipe.viewer());
  RfbServer other(otherPipe.server(), screen, input, "other",
                  RfbServer::Timing{std::chrono::milliseconds(1), std::chrono::milliseconds(2)});
  auto otherRunning = spawn(io, other.run());
  viewerDoes([&]() -> asio::awaitable<void> {
    co_await otherViewer.handshake();
    for (int i = 0; i < 2; ++i) {
      co_await otherViewer.request(false);
      co_await otherViewer.readUpdate();
    }
  }());
  EXPECT_EQ(server->framesSent(), 2u);
  EXPECT_EQ(pipe.viewer().buffered(), 0u);
  otherPipe.viewer().close();
  runUntil(io, [&] { return otherRunning->done; });

  viewerDoes([&]() -> asio::awaitable<void> {
    co_await viewer.request(true);
    auto rects = co_await viewer.readUpdate();
    CO_ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].x, 0);
    EXPECT_EQ(rects[0].y, 0);
    EXPECT_EQ(rects[0].width, 1);
  }());
  EXPECT_EQ(server->framesSent(), 3u);
  // The whole screen, then one pixel twice.
  EXPECT_EQ(server->bytesSent(), (256u * 192 + 1 + 1) * 4);
}

// A source that tells of its frames lets an idle session sleep: a new frame is looked at when
// the source says so or the viewer asks, not by the rounds, which are 1 ms here.
TEST_F(SendLoop, AWatchedScreenIsLookedAtWhenItSaysSoOrTheViewerAsks) {
  screen.watchable = true;
  screen.number = 1;
  start();
  auto quiet = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    runUntil(io, [&] { return std::chrono::steady_clock::now() > until; });
  };
  viewerDoes([&]() -> asio::awaitable<void> {
    co_await viewer.handshake();
    co_await viewer.request(true);
    co_await viewer.readUpdate();
    co_await viewer.request(true);
  }());
  quiet();  // the request is read and found nothing new
  ASSERT_TRUE(screen.watcher);
  const int captures = screen.captures;
  screen.set(10, 10, 1, 2, 3);
  screen.number = 2;  // not announced: rounds pass without a look
  quiet();
  EXPECT_EQ(server->framesSent(), 1u);
  EXPECT_EQ(screen.captures, captures);
  screen.watcher();
  viewerDoes([&]() -> asio::awaitable<void> {
    const auto rects = co_await viewer.readUpdate();
    CO_ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(viewer.framebuffer, viewer.expected(screen.pixels()));
    // A new pixel format owes the pending request a full frame at once.
    co_await viewer.request(true);
    const PixelFormat rgb565{16, 16, false, true, 31, 63, 31, 11, 5, 0};
    co_await viewer.setPixelFormat(rgb565);
    const auto full = co_await viewer.readUpdate();
    CO_ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].width, 256);
  }());
  EXPECT_EQ(server->framesSent(), 3u);
  pipe.viewer().close();
  EXPECT_EQ(outcome(), "");
  EXPECT_FALSE(screen.watcher);  // the session let go of the screen
}

TEST_F(SendLoop, EncodingsAndPixelFormatFollowTheLatestMessage) {
  start();
  viewerDoes([&]() -> asio::awaitable<void> {
    co_await viewer.handshake();
    const std::vector<std::int32_t> zlibAndSize{kZrle, rfb::kZlib, rfb::kDesktopSize},
        rawOnly{rfb::kRaw};
    co_await viewer.setEncodings(zlibAndSize);
    co_await viewer.request(false);
    auto rects = co_await viewer.readUpdate();
    EXPECT_EQ(rects.at(0).encoding, rfb::kZlib);

    co_await viewer.setEncodings(rawOnly);
    // 32 bits per pixel at depth 8 is accepted, and a new format always gets a full frame.
    co_await viewer.setPixelFormat(format(32, 8, false, 7, 7, 3, 0, 3, 6));
    co_await viewer.request(true);
    rects = co_await viewer.readUpdate();
    CO_ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].encoding, rfb::kRaw);
    EXPECT_EQ(rects[0].width, 256);
    EXPECT_EQ(viewer.framebuffer, viewer.expected(screen.pixels()));

    // DesktopSize is off again, so a size change ends the session.
    screen.resize({128, 128});
    co_await viewer.request(true);
  }());
  EXPECT_EQ(outcome(), "The screen size changed and the viewer can't follow it.");
  EXPECT_TRUE(pipe.server().closed());
}

TEST_F(SendLoop, ResizeWithDesktopSizeThenZlibAcrossUpdates) {
  start();
  viewerDoes([&]() -> asio::awaitable<void> {
    co_await viewer.handshake();
    const std::vector<std::int32_t> encodings{rfb::kZlib, rfb::kDesktopSize};
    co_await viewer.setEncodings(encodings);
    co_await viewer.request(false);
    co_await viewer.readUpdate();
    screen.resize({320, 100});
    screen.set(319, 99, 200, 100, 50);
    co_await viewer.request(true);
    auto rects = co_await viewer.readUpdate();
    CO_ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0].encoding, rfb::kDesktopSize);
    EXPECT_EQ(rects[1].encoding, rfb::kZlib);
    EXPECT_EQ(viewer.size(), (FrameSize{320, 100}));
    EXPECT_EQ(viewer.framebuffer, viewer.expected(screen.pixels()));
    screen.set(10, 10, 1, 2, 3);
    co_await viewer.request(true);
    rects = co_await viewer.readUpdate();
    CO_ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(viewer.framebuffer, viewer.expected(screen.pixels()));
    // Pointer clamping follows the size announced last.
    {
      const Bytes message{rfb::kPointerEvent, 0, 0x03, 0xE8, 0x03, 0xE8};
      co_await viewer.send(message);
    }
    pipe.viewer().close();
  }());
  EXPECT_EQ(outcome(), "");
  EXPECT_EQ(input.events.back(), "pointer 319 99 0");
}

TEST_F(SendLoop, LargeUpdatesAreWrittenInSlicesOfAtMostMaxWrite) {
  screen.resize({1000, 75});  // 16 + 300,000 bytes
  start();
  viewerDoes([&]() -> asio::awaitable<void> {
    co_await viewer.handshake();
    co_await viewer.request(false);
    co_await viewer.readUpdate();
  }());
  const auto& writes = pipe.server().writes;
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[writes.size() - 2], 262144u);
  EXPECT_EQ(writes.back(), 300016u - 262144u);
}

}  // namespace
