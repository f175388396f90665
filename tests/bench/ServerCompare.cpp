// Measures rfb-testserver serving a real X11 desktop against x11vnc and x0vncserver, in one
// run on one private 1920 × 1080 Xvfb, and then serving a headless GNOME Wayland desktop of the
// same size through Mutter's remote desktop API. For each server and each way a viewer may ask
// (zlib; Tight lossless; Tight with JPEG quality 7), a libvncclient viewer connects through a
// byte-counting loopback relay, and a test client makes the desktop go through scenarios one
// after the other: idle; typing (a 200 × 30 line redrawn 10 times a second); scrolling (a
// 1000 × 700 page moved up 20 times a second); video (640 × 360 new pixels 30 times a second);
// the whole screen redrawn 5 times a second. Per scenario: bytes per update and per second,
// updates per second, the server's CPU time per update (from /proc by process id, which is why
// no server may fork), its resident memory (the most seen during the scenario, and the peak
// since it started), and whether the viewer's picture equals the X server's screen exactly once
// the scenario ends (lossless ways only). The exit status is non-zero when one of our own
// lossless rows does not match or a server could not be measured.
//
// usage: server_compare RFB_TESTSERVER [seconds per scenario, default 20] [only: rows whose
// server name starts with it, and no Wayland row unless it names that one]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Process.hpp"
#include "WaylandSession.hpp"
#include "XServer.hpp"

// Xlib comes last: its macros clash with the headers above.
#include "XClient.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds of CPU the process has used, all its threads together.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int listenLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(fd, 1);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int freePort() {
  int port = 0;
  close(listenLoopback(port));
  return port;
}

int connectLoopback(int port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

// Passes one connection through, counting what the server sends.
class CountingRelay {
 public:
  explicit CountingRelay(int serverPort) : serverPort_(serverPort) {
    listener_ = listenLoopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~CountingRelay() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  void run() {
    const int viewer = accept(listener_, nullptr, nullptr);
    const int server = connectLoopback(serverPort_);
    char buffer[65536];
    while (!stop_ && viewer >= 0 && server >= 0) {
      pollfd fds[2] = {{viewer, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, 2, 100) <= 0) continue;
      if (fds[0].revents) {
        const ssize_t n = read(viewer, buffer, sizeof buffer);
        if (n <= 0 || write(server, buffer, static_cast<std::size_t>(n)) != n) break;
      }
      if (fds[1].revents) {
        const ssize_t n = read(server, buffer, sizeof buffer);
        if (n <= 0 || write(viewer, buffer, static_cast<std::size_t>(n)) != n) break;
        bytes_ += static_cast<std::uint64_t>(n);
      }
    }
    if (viewer >= 0) close(viewer);
    if (server >= 0) close(server);
  }

  int serverPort_, port_ = 0, listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

// What a viewer asks the server for: its encodings in order of preference, and the JPEG
// quality it allows (none: it lists no quality level, so every rectangle stays lossless).
// libvncclient would list quality level 5 with Tight unless told otherwise, and compression
// level 3 with zlib or Tight; both are set here so that every server hears the same request.
struct Asking {
  const char* name;
  const char* encodings;
  int quality;  // -1: none
  int compressLevel;
  bool lossless() const { return quality < 0; }
};

// A libvncclient viewer, handling updates on its own thread and counting them.
class Viewer {
 public:
  Viewer(int port, const Asking& asking) {
    thread_ = std::thread([this, port, asking] {
      rfbClient* client = rfbGetClient(8, 3, 4);
      client->serverHost = strdup("127.0.0.1");
      client->serverPort = port;
      client->appData.encodingsString = asking.encodings;
      client->appData.enableJPEG = asking.quality >= 0 ? TRUE : FALSE;
      client->appData.qualityLevel = asking.quality >= 0 ? asking.quality : 0;
      client->appData.compressLevel = asking.compressLevel;
      client->appData.useRemoteCursor = FALSE;
      client->canHandleNewFBSize = TRUE;
      rfbClientSetClientData(client, &kTag, this);
      client->FinishedFrameBufferUpdate = [](rfbClient* c) {
        static_cast<Viewer*>(rfbClientGetClientData(c, &kTag))->updates_++;
      };
      int argc = 0;
      if (!rfbInitClient(client, &argc, nullptr)) return;
      connected_ = true;
      while (!stop_) {
        const int ready = WaitForMessage(client, 50000);
        if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client))) break;
        if (wantPicture_) {
          std::lock_guard<std::mutex> lock(lock_);
          const std::size_t size = static_cast<std::size_t>(client->width) * client->height * 4;
          picture_.assign(client->frameBuffer, client->frameBuffer + size);
          width_ = client->width;
          height_ = client->height;
          wantPicture_ = false;
        }
      }
      rfbClientCleanup(client);
    });
  }
  ~Viewer() {
    stop_ = true;
    thread_.join();
  }
  bool connected() const { return connected_; }
  std::uint64_t updates() const { return updates_; }

  // The viewer's framebuffer (red, green, blue, unused per pixel) and its width; empty when
  // the viewer did not answer within a second.
  std::vector<std::uint8_t> picture(int& width) {
    wantPicture_ = true;
    for (int i = 0; i < 100 && wantPicture_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(lock_);
    if (wantPicture_) return {};
    width = width_;
    return picture_;
  }

 private:
  static inline int kTag = 0;
  std::atomic<bool> stop_{false}, connected_{false}, wantPicture_{false};
  std::atomic<std::uint64_t> updates_{0};
  std::mutex lock_;
  std::vector<std::uint8_t> picture_;
  int width_ = 0, height_ = 0;
  std::thread thread_;
};

void quiet(const char*, ...) {}

// kB of VmRSS and VmHWM in /proc/PID/status.
std::pair<long, long> residentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
  }
  return {rss, hwm};
}

enum class Scenario { idle, typing, scroll, video, fullScreen };

struct ScenarioInfo {
  Scenario scenario;
  const char* name;
  int perSecond;
};

constexpr ScenarioInfo kScenarios[] = {
    {Scenario::idle, "idle", 0},
    {Scenario::typing, "typing 200x30 @10/s", 10},
    {Scenario::scroll, "scroll 1000x700 @20/s", 20},
    {Scenario::video, "video 640x360 @30/s", 30},
    {Scenario::fullScreen, "full screen @5/s", 5},
};

// What draws on the desktop: an X client on X11, the test window on Wayland. `copy` and `put`
// are missing on Wayland, where scrolling and video are drawn with fills instead.
struct Painter {
  int width = 0, height = 0;
  std::function<void(int x, int y, int w, int h, std::uint32_t rgb)> fill;
  // The whole screen in 16-pixel stripes of colours that follow from n.
  std::function<void(int n)> stripes;
  std::function<void(int x, int y, int w, int h, int toX, int toY)> copy;
  std::function<void(int x, int y, int w, int h, std::uint32_t* pixels)> put;
};

// Where the scenarios draw.
constexpr int kTypingX = 100, kTypingY = 60, kTypingW = 200, kTypingH = 30;
constexpr int kPageX = 400, kPageY = 200, kPageW = 1000, kPageH = 700, kLine = 20;
constexpr int kVideoX = 1200, kVideoY = 40, kVideoW = 640, kVideoH = 360;

// One line of a page: a few dark words on white, their lengths following from n.
void pageLine(const Painter& p, int y, int n) {
  p.fill(kPageX, y, kPageW, kLine, 0xffffff);
  for (int x = 10, word = 0; x < kPageW - 60; ++word) {
    const int length = 20 + ((n * 7 + word * 13) % 9) * 8;
    p.fill(kPageX + x, y + 5, length, 10,
           0x202020 + static_cast<std::uint32_t>(word % 3) * 0x300000);
    x += length + 12;
  }
}

// The desktop as each scenario starts.
void prepare(const Painter& p, Scenario scenario) {
  if (scenario == Scenario::typing) p.fill(kTypingX, kTypingY, kTypingW, kTypingH, 0xffffff);
  if (scenario == Scenario::scroll) {
    for (int y = 0; y < kPageH; y += kLine) pageLine(p, kPageY + y, y / kLine);
  }
}

// Step n of a scenario.
void paint(const Painter& p, Scenario scenario, int n, std::vector<std::uint32_t>& video) {
  switch (scenario) {
    case Scenario::idle:
      break;
    case Scenario::typing: {
      // The line is redrawn whole, as a text field does, with one more character each time.
      const int characters = n % 22;
      p.fill(kTypingX, kTypingY, kTypingW, kTypingH, 0xffffff);
      for (int c = 0; c <= characters; ++c) {
        p.fill(kTypingX + 2 + c * 9, kTypingY + 8, 7, 14,
               0x101010 * static_cast<std::uint32_t>(c % 5));
      }
      break;
    }
    case Scenario::scroll:
      if (p.copy) {
        p.copy(kPageX, kPageY + kLine, kPageW, kPageH - kLine, kPageX, kPageY);
        pageLine(p, kPageY + kPageH - kLine, n + kPageH / kLine);
      } else {
        for (int y = 0; y < kPageH; y += kLine) pageLine(p, kPageY + y, n + y / kLine);
      }
      break;
    case Scenario::video:
      if (p.put) {
        // Soft gradients that move, with a little grain: neither flat nor noise.
        std::uint32_t grain = static_cast<std::uint32_t>(n) * 2654435761u;
        for (int y = 0; y < kVideoH; ++y) {
          for (int x = 0; x < kVideoW; ++x) {
            grain = grain * 1103515245u + 12345u;
            const std::uint32_t r = static_cast<std::uint32_t>(x * 255 / kVideoW + n * 3) & 0xff;
            const std::uint32_t g = static_cast<std::uint32_t>(y * 255 / kVideoH + n * 5) & 0xff;
            const std::uint32_t b =
                (static_cast<std::uint32_t>((x + y) / 4 + n * 7) + ((grain >> 16) & 7)) & 0xff;
            video[static_cast<std::size_t>(y) * kVideoW + x] = r << 16 | g << 8 | b;
          }
        }
        p.put(kVideoX, kVideoY, kVideoW, kVideoH, video.data());
      } else {
        for (int y = 0; y < kVideoH; y += 45) {
          p.fill(kVideoX, kVideoY + y, kVideoW, 45,
                 static_cast<std::uint32_t>((n * 0x0a1b2c + y * 0x030507) & 0xffffff));
        }
      }
      break;
    case Scenario::fullScreen:
      p.stripes(n);
      break;
  }
}

struct Cell {
  double seconds = 0, cpu = 0;
  std::uint64_t bytes = 0, updates = 0;
  long rssKb = 0, hwmKb = 0;
};

// Runs `seconds` of a scenario, sampling the server's resident memory at every step.
Cell measure(pid_t server, const CountingRelay& relay, const Viewer& viewer, const Painter& painter,
             const ScenarioInfo& s, int seconds) {
  std::vector<std::uint32_t> video(static_cast<std::size_t>(kVideoW) * kVideoH);
  prepare(painter, s.scenario);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Cell cell;
  const double cpu = cpuSeconds(server);
  const std::uint64_t bytes = relay.bytes(), updates = viewer.updates();
  const auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
  const auto period = std::chrono::microseconds(1000000 / (s.perSecond > 0 ? s.perSecond : 10));
  for (int n = 0; Clock::now() < end; ++n) {
    paint(painter, s.scenario, n, video);
    cell.rssKb = std::max(cell.rssKb, residentKb(server).first);
    std::this_thread::sleep_until(start + period * (n + 1));
  }
  cell.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  cell.cpu = cpuSeconds(server) - cpu;
  cell.bytes = relay.bytes() - bytes;
  cell.updates = viewer.updates() - updates;
  cell.hwmKb = residentKb(server).second;
  return cell;
}

// Whether the viewer's picture equals the screen in every pixel, waiting a few seconds for the
// last updates to arrive.
bool matches(Viewer& viewer, const std::function<std::vector<std::uint8_t>()>& screen,
             int screenWidth) {
  const std::vector<std::uint8_t> expected = screen();
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int width = 0;
    const std::vector<std::uint8_t> seen = viewer.picture(width);
    if (width != screenWidth || seen.size() != expected.size()) continue;
    // libvncclient keeps red in the low byte, the X server blue.
    bool same = true;
    for (std::size_t i = 0; same && i < seen.size(); i += 4) {
      same = seen[i] == expected[i + 2] && seen[i + 1] == expected[i + 1] &&
             seen[i + 2] == expected[i];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: server_compare RFB_TESTSERVER [seconds] [only]\n");
    return 2;
  }
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const std::string only = argc > 3 ? argv[3] : "";
  const auto chosen = [&only](const std::string& name) { return name.rfind(only, 0) == 0; };
  rfbClientLog = rfbClientErr = quiet;
  XServer display(XServer::Kind::xvfb, "1920x1080");
  if (display.name().empty()) {
    std::fprintf(stderr, "server_compare: Xvfb did not start\n");
    return 1;
  }
  XClient typist(display.name());
  typist.fill(0, 0, typist.width(), typist.height(), 0x4060a0);
  typist.hideCursor();
  typist.warpPointer(1800, 1000);

  const Asking zlib{"zlib", "zlib raw", -1, 3};
  const Asking tight{"Tight lossless", "tight copyrect zlib raw", -1, 3};
  const Asking jpeg{"Tight JPEG q7", "tight copyrect zlib raw", 7, 3};
  struct Server {
    const char* name;
    std::vector<std::string> command;
    std::vector<Asking> asking;
    bool ours;
  };
  const std::string port = std::to_string(freePort());
  const Server servers[] = {
      {"ours x11", {argv[1], "--screen", "x11", "--port", port}, {zlib, tight, jpeg}, true},
      {"x11vnc",
       {"x11vnc", "-display", display.name(), "-rfbport", port, "-localhost", "-nopw", "-forever",
        "-shared", "-quiet"},
       {tight},
       false},
      // Debian's x0vncserver is a Perl wrapper that runs X0tigervnc as a child; the server
      // itself is started here so that its own CPU time is what gets read.
      {"X0tigervnc",
       {"X0tigervnc", "-display", display.name(), "-rfbport", port, "-localhost", "-SecurityTypes",
        "None"},
       {tight},
       false},
  };
  setenv("DISPLAY", display.name().c_str(), 1);
  Painter x11Painter;
  x11Painter.width = typist.width();
  x11Painter.height = typist.height();
  x11Painter.fill = [&typist](int x, int y, int w, int h, std::uint32_t rgb) {
    typist.fill(x, y, w, h, rgb);
  };
  x11Painter.stripes = [&typist](int n) {
    for (int y = 0; y < typist.height(); y += 16) {
      typist.fill(0, y, typist.width(), 16,
                  static_cast<std::uint32_t>((n * 0x1f3d5b + y * 0x010203) & 0xffffff));
    }
  };
  x11Painter.copy = [&typist](int x, int y, int w, int h, int toX, int toY) {
    typist.copy(x, y, w, h, toX, toY);
  };
  x11Painter.put = [&typist](int x, int y, int w, int h, std::uint32_t* pixels) {
    typist.put(x, y, w, h, pixels);
  };
  const auto x11Screen = [&typist] { return typist.screen(); };

  std::printf("%d s per scenario on a %dx%d Xvfb\n\n", seconds, typist.width(), typist.height());
  std::printf(
      "| server | viewer asks | scenario | bytes/update | KB/s | updates/s | server CPU ms/update "
      "| VmRSS MiB (most) | VmHWM MiB | picture matches |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  int failures = 0;
  // One server with one way of asking, through every scenario, a row each; false when it could
  // not be measured or one of our lossless pictures did not match.
  auto rows = [&](const char* name, const std::vector<std::string>& command, const Asking& asking,
                  const Painter& painter, const std::function<std::vector<std::uint8_t>()>& screen,
                  bool ours) {
    painter.fill(0, 0, painter.width, painter.height, 0x4060a0);
    Process process(command);
    if (process.pid <= 0) {
      std::printf("| %s | %s | did not start | | | | | | | |\n", name, asking.name);
      return false;
    }
    CountingRelay relay(std::stoi(port));
    Viewer viewer(relay.port(), asking);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // connected, first frame sent
    if (!viewer.connected()) {
      std::printf("| %s | %s | viewer could not connect | | | | | | | |\n", name, asking.name);
      kill(process.pid, SIGKILL);
      return false;
    }
    bool good = true;
    for (const auto& s : kScenarios) {
      const Cell c = measure(process.pid, relay, viewer, painter, s, seconds);
      const char* match = "n/a";
      if (asking.lossless() && screen) {
        const bool same = matches(viewer, screen, painter.width);
        match = same ? "yes" : "no";
        if (!same && ours) good = false;
      }
      const double updates = static_cast<double>(std::max<std::uint64_t>(c.updates, 1));
      std::printf("| %s | %s | %s | %.0f | %.1f | %.1f | %.2f | %.1f | %.1f | %s |\n", name,
                  asking.name, s.name, static_cast<double>(c.bytes) / updates,
                  static_cast<double>(c.bytes) / 1024.0 / c.seconds,
                  static_cast<double>(c.updates) / c.seconds, c.cpu * 1000.0 / updates,
                  static_cast<double>(c.rssKb) / 1024.0, static_cast<double>(c.hwmKb) / 1024.0,
                  match);
      std::fflush(stdout);
    }
    // Some servers take their time over SIGTERM with a viewer attached; this one is ours.
    kill(process.pid, SIGKILL);
    return good;
  };
  for (const auto& s : servers) {
    if (!chosen(s.name)) continue;
    for (const auto& asking : s.asking) {
      if (!rows(s.name, s.command, asking, x11Painter, x11Screen, s.ours)) ++failures;
    }
  }

  if (!chosen("ours wayland")) return failures == 0 ? 0 : 1;
  // The same server on a GNOME Wayland desktop of the same size, through Mutter's API; the
  // test window draws what the X client drew, and scrolling and video with fills.
  MutterOptions options;
  options.width = typist.width();
  options.height = typist.height();
  MutterSession mutter(options);
  if (!mutter.ready()) {
    std::printf("| ours wayland | | %s | | | | | | | |\n",
                (mutter.missing() + mutter.failure()).c_str());
    return 1;
  }
  auto window = mutter.start({WL_TESTWINDOW});
  if (!window->lineStartingWith("ready ")) {
    std::printf("| ours wayland | | the test window did not show | | | | | | | |\n");
    return 1;
  }
  Painter waylandPainter;
  waylandPainter.width = options.width;
  waylandPainter.height = options.height;
  waylandPainter.fill = [&window](int x, int y, int w, int h, std::uint32_t rgb) {
    char line[96];
    std::snprintf(line, sizeof line, "fill %06x %d %d %d %d", rgb & 0xffffff, x, y, w, h);
    window->send(line);
  };
  waylandPainter.stripes = [&window](int n) { window->send("stripes " + std::to_string(n)); };
  {
    const auto inside = mutter.enter();
    if (!rows("ours wayland", {argv[1], "--screen", "wayland", "--port", port}, zlib,
              waylandPainter, nullptr, true)) {
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
