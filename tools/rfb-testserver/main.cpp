// rfb-testserver: a development server that serves each accepted loopback TCP connection with
// its own RfbServer, over a synthetic animated screen or the real desktop of this session (X11
// or Wayland, captured and controlled through the agent's own screen code), so standard VNC
// viewers, interop tests and benchmarks can talk to our RFB implementation. The agent itself never
// listens. It never forks: benchmarks read its CPU time by process id.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "SyntheticScreen.hpp"
#include "base/Memory.hpp"
#include "base/Timers.hpp"
#include "platform/linux/SessionAwake.hpp"
#include "platform/linux/X11Desktop.hpp"
#include "platform/linux/wayland/Desktops.hpp"
#include "rfb/RfbServer.hpp"
#include "rfb/StreamChannel.hpp"
#include "screen/MacScreen.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kUsage =
    "usage: rfb-testserver [--port N] [--scenario idle|typing|scroll|video|fullscreen|resize]"
    " [--size WxH]\n"
    "       rfb-testserver --screen x11|wayland [--port N] [--max-height 1080|720|480]\n"
    "       either with [--handshake-timeout SECONDS] (default 10)\n";

struct Options {
  unsigned short port = 0;
  // A connection that has not finished the RFB handshake by then is closed, so that idle or
  // stalled connections cannot pile up.
  std::chrono::seconds handshakeTimeout{10};
  SyntheticScreen::Scenario scenario = SyntheticScreen::Scenario::idle;
  FrameSize size{1920, 1080};
  // The real desktop of this session instead of a synthetic screen: "x11" or "wayland".
  std::string desktop;
  std::optional<int> maxHeight;
};

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parseSize(std::string_view text, FrameSize& out) {
  const auto x = text.find('x');
  if (x == std::string_view::npos) return false;
  return parseNumber(text.substr(0, x), out.width) && parseNumber(text.substr(x + 1), out.height) &&
         out.width >= 1 && out.height >= 1 && out.width <= 16384 && out.height <= 16384;
}

// Returns 0 to go on, or the exit status.
int parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return -1;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "rfb-testserver: %s needs a value\n%s", argv[i], kUsage);
      return 2;
    }
    const std::string_view value = argv[++i];
    if (arg == "--port") {
      if (!parseNumber(value, options.port)) {
        std::fprintf(stderr, "rfb-testserver: bad port '%s'\n", argv[i]);
        return 2;
      }
    } else if (arg == "--scenario") {
      auto scenario = SyntheticScreen::parseScenario(value);
      if (!scenario) {
        std::fprintf(stderr, "rfb-testserver: unknown scenario '%s'\n%s", argv[i], kUsage);
        return 2;
      }
      options.scenario = *scenario;
    } else if (arg == "--screen") {
      if (value != "x11" && value != "wayland" && value != "synthetic") {
        std::fprintf(stderr, "rfb-testserver: unknown screen '%s'\n%s", argv[i], kUsage);
        return 2;
      }
      options.desktop = value == "synthetic" ? "" : std::string(value);
    } else if (arg == "--max-height") {
      int height = 0;
      if (!parseNumber(value, height) || !AgentDisplay::validHeight(height)) {
        std::fprintf(stderr, "rfb-testserver: bad height '%s' (want 1080, 720 or 480)\n", argv[i]);
        return 2;
      }
      options.maxHeight = height;
    } else if (arg == "--handshake-timeout") {
      int seconds = 0;
      if (!parseNumber(value, seconds) || seconds < 1) {
        std::fprintf(stderr, "rfb-testserver: bad handshake time-out '%s'\n", argv[i]);
        return 2;
      }
      options.handshakeTimeout = std::chrono::seconds(seconds);
    } else if (arg == "--size") {
      if (!parseSize(value, options.size)) {
        std::fprintf(stderr, "rfb-testserver: bad size '%s' (want WxH, up to 16384)\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "rfb-testserver: unknown option '%s'\n%s", argv[i - 1], kUsage);
      return 2;
    }
  }
  return 0;
}

// Prints what a viewer sends, one line per event.
class LoggingInput : public InputSink {
 public:
  explicit LoggingInput(int session) : session_(session) {}
  void pointer(int x, int y, std::uint8_t buttons) override {
    std::printf("session %d: pointer %d %d buttons %u\n", session_, x, y, buttons);
    std::fflush(stdout);
  }
  void key(std::uint32_t keysym, bool down) override {
    std::printf("session %d: key 0x%x %s\n", session_, keysym, down ? "down" : "up");
    std::fflush(stdout);
  }
  void clipboard(const std::string& text) override {
    std::printf("session %d: clipboard %zu bytes\n", session_, text.size());
    std::fflush(stdout);
  }

 private:
  int session_;
};

// The process's one setting for every session, from Options.
std::chrono::seconds handshakeTimeout{10};

// Runs one session's server and prints how it ended. A viewer that has not finished the
// handshake within the time-out is cut off.
asio::awaitable<void> runSession(RfbServer& server, ByteChannel& channel, int session) {
  const auto executor = co_await asio::this_coro::executor;
  async::Watchdog handshake(executor, handshakeTimeout, [&server, &channel] {
    if (!server.serving()) channel.close();
  });
  try {
    co_await server.run();
    std::printf("session %d: ended after %llu updates, %llu payload bytes\n", session,
                static_cast<unsigned long long>(server.framesSent()),
                static_cast<unsigned long long>(server.bytesSent()));
  } catch (const std::exception& e) {
    std::printf("session %d: ended: %s\n", session, e.what());
  }
  std::fflush(stdout);
}

asio::awaitable<void> serve(tcp::socket socket, SyntheticScreen& screen, int session) {
  StreamChannel<tcp::socket> channel(std::move(socket));
  LoggingInput input(session);
  RfbServer server(channel, screen, input, "rfb-testserver");
  co_await runSession(server, channel, session);
  channel.close();
}

// The screen code's log lines, on standard output rather than in the system's log.
void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The real desktop: one MacScreen per session, as the agent makes them, over the process's
// desktop objects (X11, or the Wayland desktop of this session).
struct Desktop {
  std::unique_ptr<desktop::Desktop> platform;
  std::optional<int> maxHeight;
};

asio::awaitable<void> serveDesktop(tcp::socket socket, Desktop& desktop, int session) {
  StreamChannel<tcp::socket> channel(std::move(socket));
  MacScreen screen(desktop.platform->screen(), desktop.platform->input(), desktop.platform->modes(),
                   printLine);
  try {
    // Named first: GCC 12 mishandles temporaries converted into a coroutine's parameters.
    const std::optional<int> maxHeight = desktop.maxHeight;
    const std::optional<AgentDisplay::Viewport> viewport;
    co_await screen.start(maxHeight, viewport, false);
    // The computer stays awake while somebody is looking at it.
    const auto awake = SessionAwake::acquire(printLine);
    RfbServer server(channel, screen, screen, "rfb-testserver");
    co_await runSession(server, channel, session);
  } catch (const std::exception& e) {
    std::printf("session %d: screen not started: %s\n", session, e.what());
  }
  std::fflush(stdout);
  screen.releaseEverything();
  screen.stop();
  channel.close();
}

// Accepts for as long as the process runs. With the descriptor table full, the waiting
// connection is taken with a descriptor held in reserve for this and closed at once, so the
// client hears "no" instead of waiting, and the loop neither dies nor spins.
asio::awaitable<void> accept(tcp::acceptor& acceptor, SyntheticScreen& screen, Desktop* desktop) {
  int reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (int session = 1;;) {
    tcp::socket socket(acceptor.get_executor());
    boost::system::error_code error;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      if (error == asio::error::no_descriptors || error.value() == ENFILE) {
        if (reserve >= 0) ::close(reserve);
        const int refused = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (refused >= 0) ::close(refused);
        reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    socket.set_option(tcp::no_delay(true), error);
    if (desktop) {
      asio::co_spawn(acceptor.get_executor(), serveDesktop(std::move(socket), *desktop, session),
                     asio::detached);
    } else {
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), screen, session),
                     asio::detached);
    }
    ++session;
  }
}

asio::awaitable<void> animate(SyntheticScreen& screen, SyntheticScreen::Scenario scenario) {
  const int fps = SyntheticScreen::framesPerSecond(scenario);
  if (fps == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t frame = 1;; ++frame) {
    timer.expires_at(start + std::chrono::microseconds(1000000 * frame / fps));
    co_await timer.async_wait(asio::use_awaitable);
    screen.show(frame);
  }
}

}  // namespace

int main(int argc, char** argv) {
  memory::returnLargeBuffers();
  Options options;
  if (int status = parseOptions(argc, argv, options); status != 0) return status < 0 ? 0 : status;
  handshakeTimeout = options.handshakeTimeout;
  try {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.port));
    // Serving a desktop, the synthetic screen is never shown: one pixel instead of a frame.
    SyntheticScreen screen(options.scenario,
                           options.desktop.empty() ? options.size : FrameSize{1, 1});
    std::unique_ptr<Desktop> desktop;
    if (!options.desktop.empty()) {
      desktop = std::make_unique<Desktop>();
      desktop::Options desktopOptions;
      desktopOptions.log = printLine;
      desktop->platform = options.desktop == "x11" ? desktop::openX11(desktopOptions)
                                                   : desktop::openWayland(desktopOptions);
      if (!desktop->platform) {
        std::fprintf(stderr, "rfb-testserver: no Wayland desktop to serve here\n");
        return 1;
      }
      desktop->maxHeight = options.maxHeight;
    }
    std::printf("listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { io.stop(); });
    asio::co_spawn(io, accept(acceptor, screen, desktop.get()), asio::detached);
    if (!desktop) asio::co_spawn(io, animate(screen, options.scenario), asio::detached);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rfb-testserver: %s\n", e.what());
    return 1;
  }
  return 0;
}
