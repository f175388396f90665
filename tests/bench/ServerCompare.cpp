// Measures rfb-testserver serving a real X11 desktop against x11vnc and x0vncserver, in one
// run on one private Xvfb, and then serving a headless GNOME Wayland desktop of the same size
// through Mutter's remote desktop API: for each server, a libvncclient viewer asking for zlib
// connects through a byte-counting loopback relay, then the desktop stays idle for a while, then a
// test client changes a character-sized area ten times a second (as typing does), then redraws
// the whole screen five times a second. The server's CPU time comes from /proc by process id,
// which is why no server may fork.
//
// usage: server_compare RFB_TESTSERVER [seconds per phase, default 20]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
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

// A libvncclient viewer asking for zlib, handling updates on its own thread.
class Viewer {
 public:
  explicit Viewer(int port) {
    thread_ = std::thread([this, port] {
      rfbClient* client = rfbGetClient(8, 3, 4);
      client->serverHost = strdup("127.0.0.1");
      client->serverPort = port;
      client->appData.encodingsString = "zlib";
      client->appData.useRemoteCursor = FALSE;
      client->canHandleNewFBSize = TRUE;
      int argc = 0;
      if (!rfbInitClient(client, &argc, nullptr)) return;
      connected_ = true;
      while (!stop_) {
        const int ready = WaitForMessage(client, 100000);
        if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client))) break;
      }
      rfbClientCleanup(client);
    });
  }
  ~Viewer() {
    stop_ = true;
    thread_.join();
  }
  bool connected() const { return connected_; }

 private:
  std::atomic<bool> stop_{false}, connected_{false};
  std::thread thread_;
};

void quiet(const char*, ...) {}

struct Phase {
  double cpu = 0;
  std::uint64_t bytes = 0;
};

enum class Load { idle, typing, fullScreen };

// Runs `seconds` of a phase: nothing; a character cell changed 10 times a second; or the
// whole screen redrawn in stripes of new colours 5 times a second.
// What draws on the desktop: an X client on X11, the test window on Wayland.
struct Painter {
  int width = 0, height = 0;
  std::function<void(int x, int y, int w, int h, std::uint32_t rgb)> fill;
  // The whole screen in 16-pixel stripes of colours that follow from n.
  std::function<void(int n)> stripes;
};

Phase measure(pid_t server, const CountingRelay& relay, const Painter& client, Load load,
              int seconds) {
  const double cpu = cpuSeconds(server);
  const std::uint64_t bytes = relay.bytes();
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int n = 0; Clock::now() < end; ++n) {
    if (load == Load::typing) {
      const int column = n % 80, row = (n / 80) % 40;
      if (column == 0) client.fill(100, 100 + row * 18, 80 * 9, 16, 0xffffff);
      client.fill(100 + column * 9, 100 + row * 18, 8, 16, 0x000000 + (n % 7) * 0x202020);
    } else if (load == Load::fullScreen) {
      client.stripes(n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(load == Load::fullScreen ? 200 : 100));
  }
  return {cpuSeconds(server) - cpu, relay.bytes() - bytes};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: server_compare RFB_TESTSERVER [seconds]\n");
    return 2;
  }
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  rfbClientLog = rfbClientErr = quiet;
  XServer display(XServer::Kind::xvfb, "1920x1080");
  if (display.name().empty()) {
    std::fprintf(stderr, "server_compare: Xvfb did not start\n");
    return 1;
  }
  XClient typist(display.name());
  typist.fill(0, 0, typist.width(), typist.height(), 0x4060a0);
  typist.warpPointer(1800, 1000);

  struct Server {
    const char* name;
    std::vector<std::string> command;
  };
  const std::string port = std::to_string(freePort());
  const Server servers[] = {
      {"rfb-testserver --screen x11", {argv[1], "--screen", "x11", "--port", port}},
      {"x11vnc",
       {"x11vnc", "-display", display.name(), "-rfbport", port, "-localhost", "-nopw", "-forever",
        "-shared", "-quiet"}},
      // Debian's x0vncserver is a Perl wrapper that runs X0tigervnc as a child; the server
      // itself is started here so that its own CPU time is what gets read.
      {"x0vncserver (X0tigervnc)",
       {"X0tigervnc", "-display", display.name(), "-rfbport", port, "-localhost", "-SecurityTypes",
        "None"}},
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
  std::printf(
      "| server | idle CPU s | idle bytes | typing CPU s | typing bytes | full-screen CPU s | "
      "full-screen bytes |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  int failures = 0;
  // One server's three phases and its row of the table; false when it could not be measured.
  auto row = [&](const char* name, const std::vector<std::string>& command,
                 const Painter& painter) {
    Process process(command);
    if (process.pid <= 0) {
      std::printf("| %s | did not start | | | | | |\n", name);
      return false;
    }
    CountingRelay relay(std::stoi(port));
    Viewer viewer(relay.port());
    std::this_thread::sleep_for(std::chrono::seconds(2));  // connected, first frame sent
    if (!viewer.connected()) {
      std::printf("| %s | viewer could not connect | | | | | |\n", name);
      kill(process.pid, SIGKILL);
      return false;
    }
    const Phase idle = measure(process.pid, relay, painter, Load::idle, seconds);
    const Phase typing = measure(process.pid, relay, painter, Load::typing, seconds);
    const Phase full = measure(process.pid, relay, painter, Load::fullScreen, seconds);
    std::printf("| %s | %.2f | %llu | %.2f | %llu | %.2f | %llu |\n", name, idle.cpu,
                static_cast<unsigned long long>(idle.bytes), typing.cpu,
                static_cast<unsigned long long>(typing.bytes), full.cpu,
                static_cast<unsigned long long>(full.bytes));
    std::fflush(stdout);
    // Some servers take their time over SIGTERM with a viewer attached; this one is ours.
    kill(process.pid, SIGKILL);
    painter.fill(0, 0, painter.width, painter.height, 0x4060a0);
    return true;
  };
  for (const auto& s : servers) {
    if (!row(s.name, s.command, x11Painter)) ++failures;
  }

  // The same server on a GNOME Wayland desktop of the same size, through Mutter's API; the
  // test window draws what the X client drew.
  MutterOptions options;
  options.width = typist.width();
  options.height = typist.height();
  MutterSession mutter(options);
  if (!mutter.ready()) {
    std::printf("| rfb-testserver --screen wayland | %s | | | | | |\n",
                (mutter.missing() + mutter.failure()).c_str());
    return 1;
  }
  auto window = mutter.start({WL_TESTWINDOW});
  if (!window->lineStartingWith("ready ")) {
    std::printf("| rfb-testserver --screen wayland | the test window did not show | | | | | |\n");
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
  waylandPainter.fill(0, 0, options.width, options.height, 0x4060a0);
  {
    const auto inside = mutter.enter();
    if (!row("rfb-testserver --screen wayland", {argv[1], "--screen", "wayland", "--port", port},
             waylandPainter)) {
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
