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
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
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
    std::lock_guard guard(mutex_);
    outcome_ = result;
  }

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
  int quality = -1;  // the JPEG quality level listed, if any
};

// JPEG may change a photographic area by at most this much per channel on average (of 255).
constexpr double kJpegBound = 6.0;

void PrintTo(const InteropCase& c, std::ostream* os) { *os << c.name; }

class Interop : public ::testing::TestWithParam<InteropCase> {};

TEST_P(Interop, ClientFramebufferMatchesEverySourceFrame) {
  const InteropCase& c = GetParam();
  const FrameSize base{640, 400};
  FakeScreen screen(base);
  show(screen, Scenario::typing, base, 0);
  LoopbackServer server(screen);
  VncClient client(server.port(), c.encodings, c.desktopSize, c.bitsPerSample, c.bytesPerPixel,
                   c.quality);
  ASSERT_TRUE(client.connected());

  double worst = 0;
  auto expectMatch = [&](const char* step) {
    const auto want = client.expected(screen.pixels());
    EXPECT_TRUE(client.pumpUntil([&] {
      if (client.size() != screen.size()) return false;
      if (c.quality < 0) return client.framebuffer() == want;
      const double error = meanChannelError(client.format(), client.framebuffer(), want);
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
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < photo.size(); ++i) {
      const auto x = static_cast<double>(i / 4 % size.width),
                 y = static_cast<double>(i / 4 / size.width);
      noise = noise * 1103515245u + 12345u;
      const double wave = 128 + 100 * std::sin(x / (19.0 + i % 4 * 5) + y / 23.0);
      photo[i] = static_cast<std::uint8_t>(std::clamp(wave + (noise >> 16) % 9 - 4.0, 0.0, 255.0));
    }
    screen.fill(photo);
    expectMatch("a photograph");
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

}  // namespace
