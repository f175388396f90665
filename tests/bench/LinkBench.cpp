// Frames per second and the delay from a screen change to the viewer having it, over an
// emulated slow link (40 ms each way, 4 Mbit/s), for typing and scrolling: request-paced
// updates against pushed updates that follow the link. Prints a table; only measures.
//
//   link_bench [seconds per run, default 10]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Fakes.hpp"
#include "LinkEmulator.hpp"
#include "PaintedScreen.hpp"
#include "TestViewer.hpp"
#include "rfb/RfbProtocol.hpp"
#include "rfb/RfbServer.hpp"
#include "rfb/StreamChannel.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr FrameSize kScreen{1280, 800};

// A painted screen that tells its watcher of each new frame, as the X11 source does.
class WatchedScreen : public PaintedScreen {
 public:
  using PaintedScreen::PaintedScreen;
  bool watchFrames(std::function<void()> wake) override {
    wake_ = std::move(wake);
    return true;
  }
  void change(FrameArea area, std::uint8_t value) {
    paint(area, value);
    if (wake_) wake_();
  }

 private:
  std::function<void()> wake_;
};

struct Change {
  Clock::time_point at;
  int x, y;  // a pixel it paints
  std::uint8_t value;
};

// Changes as they are made (server thread) and when the viewer first had each (viewer thread).
struct Log {
  std::mutex lock;
  std::vector<Change> changes;
  std::vector<double> latencies;  // ms
  std::size_t firstOpen = 0;
  int frames = 0;
};

struct Scenario {
  const char* name;
  std::chrono::milliseconds every;
  // The area and value of change number i.
  std::function<FrameArea(int)> area;
};

// Typing: a 12 × 20 character cell at a time along 80-column lines; scrolling: the whole
// 800 × 480 content pane changes at each step, 20 steps a second.
const Scenario kTyping{"typing", std::chrono::milliseconds(80), [](int i) {
                         return FrameArea{40 + (i % 80) * 12, 40 + ((i / 80) % 30) * 20, 12, 20};
                       }};
const Scenario kScroll{"scroll", std::chrono::milliseconds(50), [](int) {
                         return FrameArea{240, 160, 800, 480};
                       }};

asio::awaitable<void> painter(WatchedScreen& screen, const Scenario& s, Log& log,
                              Clock::time_point until) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; Clock::now() < until; ++i) {
    timer.expires_after(s.every);
    co_await timer.async_wait(asio::use_awaitable);
    const FrameArea area = s.area(i);
    const auto value = static_cast<std::uint8_t>(1 + i % 250);
    const auto at = Clock::now();
    screen.change(area, value);
    std::lock_guard guard(log.lock);
    log.changes.push_back({at, area.x + area.width / 2, area.y + area.height / 2, value});
  }
}

// After each update: a change is had once its pixel shows its value, or a later change of the
// same pixel was had (the viewer skipped a state it would never see).
void account(const TestViewer& viewer, Log& log) {
  const auto now = Clock::now();
  std::lock_guard guard(log.lock);
  std::set<std::pair<int, int>> had;
  std::vector<bool> done(log.changes.size(), false);
  for (std::size_t i = log.changes.size(); i-- > log.firstOpen;) {
    const Change& c = log.changes[i];
    const std::size_t at = (static_cast<std::size_t>(c.y) * kScreen.width + c.x) * 4;
    const bool shows = viewer.framebuffer[at] == c.value &&
                       viewer.framebuffer[at + 1] == static_cast<std::uint8_t>(c.value * 7);
    if (shows || had.count({c.x, c.y})) {
      had.insert({c.x, c.y});
      done[i] = true;
    }
  }
  for (std::size_t i = log.firstOpen; i < log.changes.size(); ++i) {
    if (!done[i] || log.changes[i].at == Clock::time_point{}) continue;
    log.latencies.push_back(
        std::chrono::duration<double, std::milli>(now - log.changes[i].at).count());
    log.changes[i].at = Clock::time_point{};  // had
  }
  while (log.firstOpen < log.changes.size() &&
         log.changes[log.firstOpen].at == Clock::time_point{}) {
    ++log.firstOpen;
  }
}

asio::awaitable<void> view(ByteChannel& channel, bool push, Log& log, Clock::time_point until) {
  TestViewer viewer(channel);
  co_await viewer.handshake();
  std::vector<std::int32_t> encodings = {rfb::kZlib, rfb::kRaw, rfb::kQualityLevel0 + 8};
  if (push) encodings.insert(encodings.end(), {rfb::kContinuousUpdates, rfb::kFence});
  co_await viewer.setEncodings(encodings);
  co_await viewer.request(false);
  bool enabled = false;
  while (Clock::now() < until) {
    auto m = co_await viewer.readMessage();
    if (m.type == rfb::kServerFence && (m.fenceFlags & rfb::kFenceRequest)) {
      co_await viewer.fence(m.fenceFlags & ~rfb::kFenceRequest, m.payload);
    }
    if (m.type != rfb::kFramebufferUpdate) continue;
    if (!m.rects.empty()) {
      account(viewer, log);
      std::lock_guard guard(log.lock);
      ++log.frames;
    }
    if (!push) {
      co_await viewer.request(true);
    } else if (!enabled) {
      const FrameArea whole{0, 0, kScreen.width, kScreen.height};
      co_await viewer.enableContinuous(true, whole);
      enabled = true;
    }
  }
  channel.close();
}

struct Result {
  double fps = 0, p50 = 0, p95 = 0;
  std::size_t changes = 0, had = 0;
};

Result run(const Scenario& s, bool push, std::chrono::seconds length) {
  Log log;
  asio::io_context serverIo;
  tcp::acceptor acceptor(serverIo, {asio::ip::address_v4::loopback(), 0});
  LinkEmulator link(acceptor.local_endpoint(), {});
  WatchedScreen screen(kScreen);
  RecordingInput input;
  const auto start = Clock::now() + std::chrono::seconds(1);  // after the first full frame
  const auto until = start + length;
  std::unique_ptr<StreamChannel<tcp::socket>> serverChannel;
  std::unique_ptr<RfbServer> server;
  asio::co_spawn(
      serverIo,
      [&]() -> asio::awaitable<void> {
        serverChannel = std::make_unique<StreamChannel<tcp::socket>>(
            co_await acceptor.async_accept(asio::use_awaitable));
        server = std::make_unique<RfbServer>(*serverChannel, screen, input, "Bench");
        asio::co_spawn(serverIo, server->run(), asio::detached);
        asio::steady_timer wait(serverIo, start);
        co_await wait.async_wait(asio::use_awaitable);
        co_await painter(screen, s, log, until);
      },
      asio::detached);
  std::thread serverThread([&] { serverIo.run(); });

  asio::io_context viewerIo;
  std::unique_ptr<StreamChannel<tcp::socket>> viewerChannel;
  // The viewer stops at the end, even in the middle of waiting for an update.
  asio::steady_timer stop(viewerIo, until + std::chrono::seconds(1));
  asio::co_spawn(
      viewerIo,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(viewerIo);
        co_await socket.async_connect(link.endpoint(), asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
        viewerChannel = std::make_unique<StreamChannel<tcp::socket>>(std::move(socket));
        co_await view(*viewerChannel, push, log, until + std::chrono::seconds(1));
        stop.cancel();
      },
      [](std::exception_ptr) {});
  stop.async_wait([&](boost::system::error_code) {
    if (viewerChannel) viewerChannel->close();
  });
  viewerIo.run();
  serverIo.stop();
  serverThread.join();

  Result r;
  std::lock_guard guard(log.lock);
  r.changes = log.changes.size();
  r.had = log.latencies.size();
  r.fps = log.frames / std::chrono::duration<double>(length + std::chrono::seconds(1)).count();
  auto sorted = log.latencies;
  std::sort(sorted.begin(), sorted.end());
  if (!sorted.empty()) {
    r.p50 = sorted[sorted.size() / 2];
    r.p95 = sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::max(1, std::atoi(argv[1])) : 10);
  std::printf("link: 40 ms each way, 4 Mbit/s (user-space emulator); %lld s per run\n",
              static_cast<long long>(length.count()));
  std::printf("%-8s %-26s %8s %10s %10s %12s\n", "scenario", "updates", "fps", "p50 ms", "p95 ms",
              "had/changes");
  for (const Scenario* s : {&kTyping, &kScroll}) {
    for (bool push : {false, true}) {
      const Result r = run(*s, push, length);
      std::printf("%-8s %-26s %8.1f %10.0f %10.0f %6zu/%zu\n", s->name,
                  push ? "pushed, link-paced" : "requested (as before)", r.fps, r.p50, r.p95, r.had,
                  r.changes);
      std::fflush(stdout);
    }
  }
  return 0;
}
