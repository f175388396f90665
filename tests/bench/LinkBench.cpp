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
#include "base/Bytes.hpp"
#include "rfb/FrameDecoder.hpp"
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
void account(std::span<const std::uint8_t> framebuffer, Log& log) {
  const auto now = Clock::now();
  std::lock_guard guard(log.lock);
  std::set<std::pair<int, int>> had;
  std::vector<bool> done(log.changes.size(), false);
  for (std::size_t i = log.changes.size(); i-- > log.firstOpen;) {
    const Change& c = log.changes[i];
    const std::size_t at = (static_cast<std::size_t>(c.y) * kScreen.width + c.x) * 4;
    const bool shows =
        framebuffer[at] == c.value && framebuffer[at + 1] == static_cast<std::uint8_t>(c.value * 7);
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

// Tight's compact length: one to three bytes, kept in `message`.
asio::awaitable<std::size_t> compactLength(ByteChannel& channel,
                                           std::vector<std::uint8_t>& message) {
  std::size_t length = 0;
  for (int i = 0; i < 3; ++i) {
    const auto b = (co_await channel.read(1))[0];
    message.push_back(b);
    length |= static_cast<std::size_t>(i == 2 ? b : b & 0x7f) << (7 * i);
    if (i < 2 && !(b & 0x80)) break;
  }
  co_return length;
}

// The rest of one FramebufferUpdate after its type byte, read rectangle by rectangle exactly as
// far as it goes (the channel reads exact counts), whole, for FrameDecoder to paint. Knows the
// encodings this bench's server sends to a viewer in the default 32-bit format.
asio::awaitable<std::vector<std::uint8_t>> readWholeUpdate(ByteChannel& channel) {
  constexpr std::size_t bpp = 4, tpixel = 3;
  std::vector<std::uint8_t> m = {rfb::kFramebufferUpdate};
  auto take = [&](std::size_t count) -> asio::awaitable<void> {
    const auto part = co_await channel.read(count);
    m.insert(m.end(), part.begin(), part.end());
  };
  co_await take(3);
  const int count = bytes::be16(m, 2);
  for (int i = 0; i < count; ++i) {
    const std::size_t at = m.size();
    co_await take(12);
    const std::size_t w = bytes::be16(m, at + 4), h = bytes::be16(m, at + 6);
    const auto encoding = static_cast<std::int32_t>(bytes::be32(m, at + 8));
    if (encoding == rfb::kLastRect) break;
    if (encoding == rfb::kRaw) {
      co_await take(w * h * bpp);
    } else if (encoding == rfb::kCopyRect) {
      co_await take(4);
    } else if (encoding == rfb::kZlib) {
      co_await take(4);
      co_await take(bytes::be32(m, m.size() - 4));
    } else if (encoding == rfb::kTight) {
      co_await take(1);
      const int kind = m.back() >> 4;
      if (kind == 8) {  // fill
        co_await take(tpixel);
      } else if (kind == 9) {  // JPEG
        co_await take(co_await compactLength(channel, m));
      } else {
        int filter = 0, colours = 0;
        if (kind & 4) {
          co_await take(1);
          filter = m.back();
        }
        if (filter == 1) {
          co_await take(1);
          colours = m.back() + 1;
          co_await take(static_cast<std::size_t>(colours) * tpixel);
        }
        const std::size_t size =
            filter == 1 ? (colours <= 2 ? (w + 7) / 8 * h : w * h) : w * h * tpixel;
        co_await take(size < 12 ? size : co_await compactLength(channel, m));
      }
    } else if (encoding == rfb::kCursor) {
      co_await take(w * h * bpp + (w + 7) / 8 * h);
    } else if (encoding != rfb::kDesktopSize && encoding != rfb::kPointerPos) {
      throw std::runtime_error("unexpected encoding " + std::to_string(encoding));
    }
  }
  co_return m;
}

// The viewer: request-paced or pushed updates, raw and zlib or Tight with CopyRect. A Tight
// viewer lists JPEG quality 8, which the link pacer may lower.
asio::awaitable<void> view(ByteChannel& channel, bool push, bool tight, Log& log,
                           Clock::time_point until) {
  TestViewer viewer(channel);
  const FrameSize size = co_await viewer.handshake();
  std::vector<std::int32_t> encodings = {rfb::kZlib, rfb::kRaw, rfb::kQualityLevel0 + 8};
  if (tight) encodings.insert(encodings.begin(), {rfb::kTight, rfb::kCopyRect});
  if (push) encodings.insert(encodings.end(), {rfb::kContinuousUpdates, rfb::kFence});
  co_await viewer.setEncodings(encodings);
  co_await viewer.request(false);
  FrameDecoder decoder(size, viewer.format);
  bool enabled = false;
  while (Clock::now() < until) {
    TestViewer::Message m;
    if (tight) {
      // Only updates are read here; fences and the end of continuous updates are short.
      m.type = (co_await channel.read(1))[0];
      if (m.type == rfb::kFramebufferUpdate) {
        if (decoder.decode(co_await readWholeUpdate(channel)) > 0) m.rects.emplace_back();
      } else if (m.type == rfb::kServerFence) {
        const auto head = co_await channel.read(8);
        m.fenceFlags = bytes::be32(head, 3);
        m.payload = co_await channel.read(std::min<std::size_t>(head[7], rfb::kMaxFencePayload));
      } else if (m.type != rfb::kEndOfContinuousUpdates) {
        throw std::runtime_error("unexpected message " + std::to_string(m.type));
      }
    } else {
      m = co_await viewer.readMessage();
    }
    if (m.type == rfb::kServerFence && (m.fenceFlags & rfb::kFenceRequest)) {
      co_await viewer.fence(m.fenceFlags & ~rfb::kFenceRequest, m.payload);
    }
    if (m.type != rfb::kFramebufferUpdate) continue;
    if (!m.rects.empty()) {
      account(tight ? decoder.framebuffer() : std::span<const std::uint8_t>(viewer.framebuffer),
              log);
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

Result run(const Scenario& s, bool push, bool tight, std::chrono::seconds length) {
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
        co_await view(*viewerChannel, push, tight, log, until + std::chrono::seconds(1));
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
  std::printf("%-8s %-26s %-18s %8s %10s %10s %12s\n", "scenario", "updates", "viewer lists", "fps",
              "p50 ms", "p95 ms", "had/changes");
  for (const Scenario* s : {&kTyping, &kScroll}) {
    for (bool tight : {false, true}) {
      for (bool push : {false, true}) {
        const Result r = run(*s, push, tight, length);
        std::printf("%-8s %-26s %-18s %8.1f %10.0f %10.0f %6zu/%zu\n", s->name,
                    push ? "pushed, link-paced" : "requested (as before)",
                    tight ? "Tight+CopyRect, q8" : "zlib", r.fps, r.p50, r.p95, r.had, r.changes);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
