// A whole remote session through the development relay: our RfbServer on the agent's sealed
// channel, and on the viewer's side a loopback TCP bridge to which libvncclient connects.
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "RelayBridge.hpp"
#include "RelayFixture.hpp"
#include "ShowFrame.hpp"
#include "VncClient.hpp"
#include "base/Async.hpp"
#include "rfb/RfbServer.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Scenario = SyntheticScreen::Scenario;

namespace {

class RfbThroughRelay : public RelayFixture {};

TEST_F(RfbThroughRelay, ViewerFramebufferMatchesTheSourceThroughSealedRecords) {
  startRelay();
  Pair pair = pairSecured();

  const FrameSize base{640, 400};
  FakeScreen screen(base);
  show(screen, Scenario::typing, base, 0);
  auto channel = pair.agent->channel();
  RecordingInput input;
  RfbServer server(*channel, screen, input, "through the relay",
                   RfbServer::Timing{std::chrono::milliseconds(5), std::chrono::milliseconds(5)});
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // How run() ends isn't judged here, as the test closes the channel under it; the frames compared
  // below decide.
  auto serve = [&]() -> asio::awaitable<void> {
    try {
      co_await server.run();
    } catch (...) {
    }
  };
  asio::co_spawn(io, serve(), asio::detached);
  asio::co_spawn(io, bridgeToLink(acceptor, pair.viewer), asio::detached);
  // Keeps run() from returning whenever the coroutines have nothing pending.
  auto work = asio::make_work_guard(io);
  // A context whose earlier run() came to an end stays stopped, and run() would return at once
  // without this.
  io.restart();
  // This thread drives the server and the bridge, while libvncclient blocks on the test's own
  // thread.
  std::thread client([&] { io.run(); });

  {
    VncClient vnc(acceptor.local_endpoint().port(), "zlib", true, 8, 4);
    ASSERT_TRUE(vnc.connected());
    auto expectMatch = [&](const char* step) {
      const auto want = vnc.expected(screen.pixels());
      EXPECT_TRUE(vnc.pumpUntil([&] {
        // The size is checked first, as the client keeps its old framebuffer until the resize
        // reaches it.
        return vnc.size() == screen.size() && vnc.framebuffer() == want;
      })) << step;
    };
    expectMatch("first frame");
    for (std::uint64_t frame = 1; frame <= 3; ++frame) {
      show(screen, Scenario::typing, base, frame * 7);
      expectMatch("typing");
    }
    show(screen, Scenario::video, {800, 600}, 1);
    expectMatch("after a resize");
  }
  // Posted so that the links are closed on the thread that runs them, not while it is using them.
  asio::post(io, [&] {
    pair.agent->close();
    pair.viewer->close();
  });
  work.reset();
  // Ends an accept that is still pending, which would otherwise keep run() and the join waiting.
  asio::post(io, [&] { acceptor.close(); });
  client.join();
  // Read after the join, when no other thread touches the server. Five different frames were shown
  // and each was awaited: the first, three of typing and the resized one.
  EXPECT_GT(server.framesSent(), 4u);
}

}  // namespace
