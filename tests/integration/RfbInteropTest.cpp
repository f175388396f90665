// An independent RFB client (libvncclient) against our server over loopback TCP: every frame
// the client ends up with must be pixel-exact against the source.
#include <rfb/rfbclient.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Fakes.hpp"
#include "ShowFrame.hpp"
#include "SyntheticScreen.hpp"
#include "VncClient.hpp"
#include "rfb/RfbServer.hpp"
#include "rfb/StreamChannel.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Scenario = SyntheticScreen::Scenario;

namespace {

// One RfbServer on a loopback port, run on its own thread.
class LoopbackServer {
 public:
  explicit LoopbackServer(ScreenSource& screen) : screen_(screen) {
    // Port 0 lets the system pick a free port, which port() reads back. The acceptor listens
    // before the thread starts, so a client may connect as soon as the constructor returns: its
    // connection waits in the backlog until serve() accepts it.
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping io_ makes run() return even while serve() is still waiting, so the join can't hang on
  // a session that is still open. The join has to come before the members go: the thread uses
  // them, and destroying a joinable std::thread ends the process.
  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  std::string outcome() {
    std::lock_guard guard(mutex_);
    return outcome_;
  }

 private:
  // Accepts a single connection and serves it to its end. The channel, input and server are locals
  // of the coroutine, so they live exactly as long as the session.
  asio::awaitable<void> serve() {
    tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    StreamChannel<tcp::socket> channel(std::move(socket));
    RecordingInput input;
    RfbServer server(channel, screen_, input, "interop",
                     RfbServer::Timing{std::chrono::milliseconds(5), std::chrono::milliseconds(5)});
    std::string result = "ended";
    try {
      co_await server.run();
    } catch (const std::exception& e) {
      result = e.what();
    }
    // The result is stored from the io_ thread while outcome() may be called from the test's
    // thread, hence the lock on both sides.
    std::lock_guard guard(mutex_);
    outcome_ = result;
  }

  // Held by reference and used from the server's thread, so the screen has to outlive this object.
  // The tests declare it first for that reason.
  ScreenSource& screen_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex mutex_;
  std::string outcome_;
};

struct InteropCase {
  const char* name;
  const char* encodings;
  bool desktopSize;
  int bitsPerSample, bytesPerPixel;
  // -1 means that frames are compared byte for byte; 0 or more allows kJpegBound of error.
  int quality = -1;  // the JPEG quality level listed, if any
};

// JPEG may change a photographic area by at most this much per channel on average (of 255).
constexpr double kJpegBound = 6.0;

// GoogleTest finds this by argument type and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const InteropCase& c, std::ostream* os) { *os << c.name; }

class Interop : public ::testing::TestWithParam<InteropCase> {};

TEST_P(Interop, ClientFramebufferMatchesEverySourceFrame) {
  const InteropCase& c = GetParam();
  const FrameSize base{640, 400};
  FakeScreen screen(base);
  show(screen, Scenario::typing, base, 0);
  LoopbackServer server(screen);
  VncClient client(server.port(), c.encodings, c.desktopSize, c.bitsPerSample, c.bytesPerPixel,
                   false, c.quality);
  ASSERT_TRUE(client.connected());

  // The largest error among the frames accepted as matching. It stays 0 unless a quality level was
  // listed and a frame arrived changed.
  double worst = 0;
  auto expectMatch = [&](const char* step) {
    // Worked out once per step, as the source stays put until the client has caught up. The pixels
    // are put in the client's format first, so the 16-bit cases can be compared exactly too.
    const auto want = client.expected(screen.pixels());
    EXPECT_TRUE(client.pumpUntil([&] {
      // After a resize the client still holds the old size for a while, 640 × 400 against 800 ×
      // 600 say, and the two buffers can't be compared pixel by pixel until the sizes agree.
      if (client.size() != screen.size()) return false;
      if (c.quality < 0) return client.framebuffer() == want;
      const double error = meanChannelError(client.format(), client.framebuffer(), want);
      // Too large an error isn't a failure yet: the client may still show the previous frame, so
      // pumping goes on until a frame fits or the time runs out.
      if (error > kJpegBound) return false;
      worst = std::max(worst, error);
      return true;
    })) << step
        << ": the client's framebuffer never matched the source";
  };
  expectMatch("first frame");
  for (std::uint64_t frame = 1; frame <= 4; ++frame) {
    show(screen, Scenario::typing, base, frame * 5);
    expectMatch("typing");
  }
  show(screen, Scenario::fullscreen, base, 3);
  expectMatch("whole screen");
  // Without the desktop size encoding the client can't follow a new size, so those cases stay at
  // 640 × 400 throughout.
  if (c.desktopSize) {
    show(screen, Scenario::video, {800, 600}, 2);
    expectMatch("after the resize");
    show(screen, Scenario::video, {800, 600}, 3);
    expectMatch("a frame at the new size");
  }
  // A photograph (smooth shapes with sensor noise) goes as JPEG when a quality level was listed.
  if (c.quality >= 0) {
    const FrameSize size = screen.size();
    std::vector<std::uint8_t> photo(static_cast<std::size_t>(size.width) * size.height * 4);
    // A fixed seed gives the same noise, and so the same picture, on every run.
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < photo.size(); ++i) {
      // i counts bytes, four to a pixel. At a width of 800, i = 3206 is byte 2 of pixel 801, which
      // is x = 1, y = 1.
      const auto x = static_cast<double>(i / 4 % size.width),
                 y = static_cast<double>(i / 4 / size.width);
      // A linear congruential step that relies on unsigned wraparound. The low bits of such a
      // generator repeat quickly, so the noise below is taken from bit 16 up.
      noise = noise * 1103515245u + 12345u;
      // Each byte of a pixel gets its own wavelength, with divisors 19, 24, 29 and 34, so the
      // channels differ and the picture isn't grey. The wave runs from 28 to 228.
      const double wave = 128 + 100 * std::sin(x / (19.0 + i % 4 * 5) + y / 23.0);
      // The remainder is 0 to 8, so the noise is -4 to 4 and the sum stays within 24 to 232. The
      // sum is done in double, so taking 4 away can't wrap around.
      photo[i] = static_cast<std::uint8_t>(std::clamp(wave + (noise >> 16) % 9 - 4.0, 0.0, 255.0));
    }
    screen.fill(photo);
    expectMatch("a photograph");
    // An error within the bound would also be met by a lossless frame, so this asks for proof that
    // something lossy was accepted.
    EXPECT_GT(worst, 0.0) << "the photograph did not go as JPEG";
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, Interop,
                         ::testing::Values(InteropCase{"Raw", "raw", false, 8, 4},
                                           InteropCase{"Zlib", "zlib", false, 8, 4},
                                           InteropCase{"ZlibDesktopSize", "zlib", true, 8, 4},
                                           InteropCase{"Zlib16Bit", "zlib", true, 5, 2},
                                           InteropCase{"Tight", "tight", false, 8, 4},
                                           InteropCase{"TightDesktopSize", "tight", true, 8, 4},
                                           InteropCase{"Tight16Bit", "tight", true, 5, 2},
                                           InteropCase{"TightJpeg", "tight", true, 8, 4, 7}),
                         [](const auto& param) { return param.param.name; });

// Counts the CopyRect rectangles a client draws, then draws them as libvncclient would.
struct CopyCounter {
  // Keeps the library's own handler before replacing it. Attach once per client: a second call
  // would save the replacement as draw, and it would then call itself without end. The counter
  // must outlive the client's message handling.
  static void attach(rfbClient* client, CopyCounter& counter) {
    counter.draw = client->GotCopyRect;
    rfbClientSetClientData(client, &tag, &counter);
    // The library takes a plain function pointer, so the lambda can't capture; it finds its
    // counter through the client data.
    client->GotCopyRect = [](rfbClient* c, int sx, int sy, int w, int h, int dx, int dy) {
      auto* self = static_cast<CopyCounter*>(rfbClientGetClientData(c, &tag));
      ++self->copies;
      // Without this call the copy would be counted but not drawn, and the framebuffer would no
      // longer match.
      self->draw(c, sx, sy, w, h, dx, dy);
    };
  }
  // Only its address matters, as the key of the client data. PointerRecord has a tag of its own,
  // so the two keys differ.
  static inline int tag = 0;
  GotCopyRectProc draw = nullptr;
  int copies = 0;
};

struct ScrollCase {
  const char* name;
  const char* encodings;
  int bitsPerSample, bytesPerPixel;
  bool copies;  // whether the scroll should arrive as CopyRect
};

void PrintTo(const ScrollCase& c, std::ostream* os) { *os << c.name; }

class Scroll : public ::testing::TestWithParam<ScrollCase> {};

// A scrolling page goes as a CopyRect and the strip it uncovers, to viewers that list CopyRect
// only; either way the client's frame is the source's, pixel for pixel, after every frame.
TEST_P(Scroll, ClientFramebufferMatchesEveryScrolledFrame) {
  const ScrollCase& c = GetParam();
  const FrameSize size{1280, 900};  // holds the scenario's scrolling region
  FakeScreen screen(size);
  show(screen, Scenario::scroll, size, 0);
  LoopbackServer server(screen);
  VncClient client(server.port(), c.encodings, false, c.bitsPerSample, c.bytesPerPixel);
  ASSERT_TRUE(client.connected());
  CopyCounter counter;
  CopyCounter::attach(client.raw(), counter);

  auto expectMatch = [&](std::uint64_t frame) {
    const auto want = client.expected(screen.pixels());
    EXPECT_TRUE(client.pumpUntil([&] { return client.framebuffer() == want; }))
        << "frame " << frame << ": the client's framebuffer never matched the source";
  };
  expectMatch(0);
  constexpr int kFrames = 5;
  // Each frame is awaited before the next is shown. Otherwise the server could pass over one, and
  // the count of copies below would fall short.
  for (std::uint64_t frame = 1; frame <= kFrames; ++frame) {
    show(screen, Scenario::scroll, size, frame);
    expectMatch(frame);
  }
  // Frame 0 has nothing before it to copy from; each of the five later frames is expected to bring
  // exactly one CopyRect.
  EXPECT_EQ(counter.copies, c.copies ? kFrames : 0);
}

INSTANTIATE_TEST_SUITE_P(Encodings, Scroll,
                         ::testing::Values(ScrollCase{"CopyRectZlib", "copyrect zlib", 8, 4, true},
                                           ScrollCase{"CopyRectRaw16Bit", "copyrect raw", 5, 2,
                                                      true},
                                           ScrollCase{"ZlibOnly", "zlib", 8, 4, false}),
                         [](const auto& param) { return param.param.name; });

// What a client that may draw the pointer itself is sent: shapes, positions, pixel rectangles.
struct PointerRecord {
  static void attach(rfbClient* client, PointerRecord& record) {
    record.drawn = client->GotFrameBufferUpdate;
    rfbClientSetClientData(client, &tag, &record);
    client->GotCursorShape = [](rfbClient* c, int xhot, int yhot, int w, int h, int bpp) {
      auto* self = static_cast<PointerRecord*>(rfbClientGetClientData(c, &tag));
      ++self->shapes;
      self->hot = {xhot, yhot};
      self->shapeSize = {w, h};
      // The source holds bpp bytes per pixel and the mask one: 5 × 3 pixels at 2 bytes make 30 and
      // 15 bytes. Both are copied because the library replaces its buffers with the next shape.
      const std::size_t n = static_cast<std::size_t>(w) * h;
      self->source.assign(c->rcSource, c->rcSource + n * static_cast<std::size_t>(bpp));
      self->mask.assign(c->rcMask, c->rcMask + n);
    };
    client->HandleCursorPos = [](rfbClient* c, int x, int y) -> rfbBool {
      auto* self = static_cast<PointerRecord*>(rfbClientGetClientData(c, &tag));
      self->at = FramePoint{x, y};
      // FALSE would make the library treat the message as failed.
      return TRUE;
    };
    // Called for rectangles that carry pixels, not for cursor shapes or positions, which is what
    // lets the test tell a move from a redraw.
    client->GotFrameBufferUpdate = [](rfbClient* c, int x, int y, int w, int h) {
      auto* self = static_cast<PointerRecord*>(rfbClientGetClientData(c, &tag));
      ++self->pixelRects;
      self->drawn(c, x, y, w, h);
    };
  }
  static inline int tag = 0;
  GotFrameBufferUpdateProc drawn = nullptr;
  int shapes = 0, pixelRects = 0;
  FramePoint hot;
  FrameSize shapeSize;
  std::vector<std::uint8_t> source, mask;
  // Empty until a first position arrives, so "none sent" differs from a pointer at (0, 0).
  std::optional<FramePoint> at;
};

// A pointer of 5 × 3 pixels, hot spot (2, 1): opaque, half and fully transparent pixels.
std::shared_ptr<const PointerShape> pointerShape(std::uint64_t serial, std::uint8_t shade) {
  auto shape = std::make_shared<PointerShape>();
  shape->serial = serial;
  shape->width = 5;
  shape->height = 3;
  shape->xhot = 2;
  shape->yhot = 1;
  // Three rows of five. 128 and 127 sit on either side of the mask's threshold: the test expects 1
  // for the first and 0 for the second.
  const std::uint8_t alpha[] = {255, 255, 0, 200, 40, 0, 255, 128, 127, 255, 255, 0, 0, 0, 255};
  for (int i = 0; i < 15; ++i) {
    shape->bgra.insert(shape->bgra.end(), {static_cast<std::uint8_t>(shade + i),
                                           static_cast<std::uint8_t>(i * 9), 0x80, alpha[i]});
  }
  return shape;
}

// A viewer that draws the pointer itself gets its shape once, in its own pixel format with the
// mask from the alpha, and its moves as positions without a pixel; a new shape goes again. A
// viewer that doesn't leaves the pointer in the frames and never gets a shape.
TEST(InteropPointer, AViewerThatDrawsThePointerGetsItsShapeOnceAndItsMovesWithoutPixels) {
  for (bool remoteCursor : {true, false}) {
    SCOPED_TRACE(remoteCursor ? "draws the pointer" : "doesn't draw the pointer");
    const FrameSize size{320, 200};
    FakeScreen screen(size);
    show(screen, Scenario::typing, size, 3);
    screen.pointerApartable = true;
    screen.setPointer(pointerShape(1, 10), FramePoint{50, 40});
    LoopbackServer server(screen);
    VncClient client(server.port(), "raw", false, 5, 2, remoteCursor);
    ASSERT_TRUE(client.connected());
    PointerRecord record;
    PointerRecord::attach(client.raw(), record);
    const auto want = client.expected(screen.pixels());
    // A viewer that draws the pointer must have the frame, the shape and the position before the
    // checks; the other one has only the frame to wait for.
    ASSERT_TRUE(client.pumpUntil([&] {
      return client.framebuffer() == want && (!remoteCursor || (record.shapes == 1 && record.at));
    }));
    EXPECT_EQ(screen.pointerAsked(), remoteCursor);
    if (!remoteCursor) {
      EXPECT_EQ(record.shapes, 0);
      EXPECT_FALSE(record.at);
      continue;
    }
    EXPECT_EQ(record.hot, (FramePoint{2, 1}));
    EXPECT_EQ(record.shapeSize, (FrameSize{5, 3}));
    EXPECT_EQ(record.source, client.expected(pointerShape(1, 10)->bgra));
    EXPECT_EQ(record.mask,
              (std::vector<std::uint8_t>{1, 1, 0, 1, 0, 0, 1, 1, 0, 1, 1, 0, 0, 0, 1}));
    EXPECT_EQ(record.at, (FramePoint{50, 40}));

    // Taken once the first frame is complete, so any rectangle counted after this was caused by a
    // pointer move.
    const int pixelRects = record.pixelRects;
    // A new object with the same serial and pixels: the shape must count as unchanged although its
    // address is different.
    screen.setPointer(pointerShape(1, 10), FramePoint{60, 45});
    ASSERT_TRUE(client.pumpUntil([&] { return record.at == FramePoint{60, 45}; }));
    screen.setPointer(pointerShape(1, 10), FramePoint{61, 47});
    ASSERT_TRUE(client.pumpUntil([&] { return record.at == FramePoint{61, 47}; }));
    EXPECT_EQ(record.pixelRects, pixelRects) << "a pointer move sent pixels";
    EXPECT_EQ(record.shapes, 1) << "an unchanged shape went again";

    // The position stays the same, so only the new serial and colours can cause the second shape.
    screen.setPointer(pointerShape(2, 90), FramePoint{61, 47});
    ASSERT_TRUE(client.pumpUntil([&] { return record.shapes == 2; }));
    EXPECT_EQ(record.source, client.expected(pointerShape(2, 90)->bgra));
  }
}

}  // namespace
