// An installed computer as it runs: the agent program's daemon and screen helper as real
// processes in a temporary root, the screen helper on a private Xvfb, the development relay as
// a process, and this test as the owner's viewer (the share library's unattended client,
// libvncclient bridged to the secured link). systemctl and pkill in the root are recording
// scripts, so the remote removal acts on nothing of this machine.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "ConsoleLogin.hpp"
#include "Process.hpp"
#include "RelayBridge.hpp"
#include "ScopedEnvironment.hpp"
#include "Tasks.hpp"
#include "TestFiles.hpp"
#include "TestPattern.hpp"
#include "VncClient.hpp"
#include "WaylandSession.hpp"
#include "XServer.hpp"
#include "base/Errors.hpp"
#include "base/Timers.hpp"
#include "installer/MacInstaller.hpp"
#include "unattended/InstalledAgentFiles.hpp"
#include "unattended/Unattended.hpp"

// Xlib last: its macros break the headers above.
#include "ClickCheck.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

namespace fs = std::filesystem;

constexpr const char* kOwnerToken = "owner-token";
constexpr const char* kOtherToken = "other-token";
constexpr const char* kPassword = "correct horse battery";
constexpr const char* kScreenUnavailable =
    "This computer's screen isn't available right now. Try again in a minute; if it keeps "
    "happening, restart the computer.";

// CPU seconds a process has used so far (user and system), from /proc.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The exit status of a child that ends by itself within `limit`, or none.
std::optional<int> exitWithin(pid_t pid, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

class ServicesSession : public ::testing::Test {
 protected:
  fs::path dir = fs::path(::testing::TempDir()) / ("qm-services-" + std::to_string(::getpid()));
  fs::path root = dir / "root";
  InstalledAgentConfig config =
      Unattended::newConfig(Unattended::makeVerifier(kPassword), "helen@example.com", "Helen");
  asio::io_context io;
  std::string site;
  std::unique_ptr<Process> relay;

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(root / "var/log");
    fs::create_directories(root / "run");
    for (const char* tool : {"systemctl", "pkill"}) {
      const fs::path script = root / "usr/bin" / tool;
      fs::create_directories(script.parent_path());
      std::ofstream(script) << "#!/bin/sh\necho \"" << tool << " $*\" >> '"
                            << (dir / "commands").string() << "'\n";
      fs::permissions(script, fs::perms(0755));
    }
    std::ofstream(dir / "accounts.json")
        << R"({"accounts": [{"token": ")" << kOwnerToken
        << R"(", "name": "Helen Helper", "email": "Helen@Example.com", "provider": "google"},)"
        << R"({"token": ")" << kOtherToken
        << R"(", "name": "Otto", "email": "otto@example.com", "provider": "google"}]})";
  }
  void TearDown() override { fs::remove_all(dir); }

  void startRelay(const std::string& listen = "127.0.0.1:0") {
    // A relay that lets only a host holding the computer's key stand for it.
    relay = std::make_unique<Process>(
        std::vector<std::string>{QUILLMARCH_RELAY, "--listen", listen, "--accounts",
                                 (dir / "accounts.json").string(), "--require-host-proof"});
    const std::string first = relay->line();
    ASSERT_EQ(first.rfind("listening on ", 0), 0u) << first;
    site = "http://" + first.substr(std::string("listening on ").size());
  }

  void installConfiguration() {
    config.site = site;
    const InstalledAgentFiles files(root);
    fs::create_directories(files.resolve(InstalledAgentFiles::dataFolder));
    std::ofstream(files.resolve(InstalledAgentFiles::configPath)) << config.encoded();
  }

  // The owner's (or another account's) connection, retried while the computer is offline at
  // the relay (the daemon's host link not there yet, or reconnecting).
  struct Attempt {
    std::shared_ptr<RelayLink> link;
    std::string sentence;
  };
  Attempt connect(const char* token, const std::string& password,
                  const std::string& action = "screen",
                  std::chrono::seconds patience = std::chrono::seconds(40)) {
    Attempt attempt;
    const auto until = Clock::now() + patience;
    do {
      attempt = {};
      bool offline = false;
      try {
        runTask(
            io,
            [&]() -> asio::awaitable<void> {
              attempt.link = co_await Unattended::connectInstalled(
                  site, token, config.hostId, password, "Helen Helper", action, std::nullopt,
                  std::nullopt, std::chrono::seconds(20));
            }(),
            std::chrono::seconds(60));
      } catch (const ShareError& e) {
        attempt.sentence = e.description();
        offline = e.computerUnavailable();
      }
      if (!offline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (Clock::now() < until);
    return attempt;
  }

  std::string log() const { return readFile(root / "var/log/quillmarch-agent.log"); }

  // Until the screen helper has said hello, the owner hears that the screen is unavailable;
  // then a wrong password is told as such. The sentence the owner heard last.
  std::string wrongPasswordOnceTheHelperIsThere() {
    Attempt wrong;
    for (int i = 0; i < 100; ++i) {
      wrong = connect(kOwnerToken, "not the password");
      if (wrong.sentence != kScreenUnavailable) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return wrong.sentence;
  }
};

TEST_F(ServicesSession, TheOwnerSharesTheConsoleThroughTheDaemonAndRemovesItRemotely) {
  if (::getuid() != 0) GTEST_SKIP() << "skipped: the daemon runs as root, and so must this test";
  XServer x(XServer::Kind::xvfb, "1280x800");
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  Person person(x.name());
  ASSERT_TRUE(person.ok());
  {
    ::Display* d = person.display();
    const Window rootWindow = DefaultRootWindow(d);
    GC gc = XCreateGC(d, rootWindow, 0, nullptr);
    const unsigned long colours[] = {0x2060a0, 0xe0c040, 0x40a060};
    for (int i = 0; i < 3; ++i) {
      XSetForeground(d, gc, colours[i]);
      XFillRectangle(d, rootWindow, gc, 500 + i * 200, 300, 180, 300);
    }
    XFreeGC(d, gc);
    XSync(d, False);
  }
  startRelay();
  installConfiguration();

  ScopedEnvironment rootSetting(MacInstaller::kRootVariable, root.string());
  ScopedEnvironment display("DISPLAY", x.name());
  ScopedEnvironment qtPlatform("QT_QPA_PLATFORM", "xcb");
  ScopedEnvironment home("HOME", dir.string());
  Process daemon({QUILLMARCH_AGENT, "--daemon"});
  ASSERT_GT(daemon.pid, 0);

  // Nobody's screen helper is on the console yet: the owner is told so.
  EXPECT_EQ(connect(kOwnerToken, kPassword).sentence, kScreenUnavailable);

  Process helper({QUILLMARCH_AGENT, "--screen"});
  ASSERT_GT(helper.pid, 0);
  // The daemon itself finds the helper in the console's login session.
  putOnConsole(root, helper.pid);
  EXPECT_EQ(wrongPasswordOnceTheHelperIsThere(), "Wrong password for this computer.");
  EXPECT_EQ(connect(kOtherToken, kPassword).sentence,
            "This computer only accepts the Quillmarch account that set it up (Helen).");

  // Idle, both services wait without working. Reported, never asserted; a longer window for
  // a measurement is QUILLMARCH_IDLE_SECONDS.
  const char* window = std::getenv("QUILLMARCH_IDLE_SECONDS");
  const int idleSeconds = window ? std::max(1, std::atoi(window)) : 3;
  const double daemonBefore = cpuSeconds(daemon.pid), helperBefore = cpuSeconds(helper.pid);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  std::printf("idle CPU over %d s: daemon %.3f %%, screen helper %.3f %%\n", idleSeconds,
              (cpuSeconds(daemon.pid) - daemonBefore) / idleSeconds * 100,
              (cpuSeconds(helper.pid) - helperBefore) / idleSeconds * 100);

  // The owner with the right password sees the desktop pixel for pixel and clicks into it.
  const Clock::time_point asked = Clock::now();
  Attempt owner = connect(kOwnerToken, kPassword);
  ASSERT_TRUE(owner.link) << owner.sentence;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<bool> ended{false};
  asio::co_spawn(io, bridgeToLink(acceptor, owner.link, &ended), asio::detached);
  auto work = asio::make_work_guard(io);
  io.restart();
  std::thread network([&] { io.run(); });
  {
    VncClient vnc(acceptor.local_endpoint().port(), "zlib", true, 8, 4);
    ASSERT_TRUE(vnc.connected());
    ASSERT_TRUE(vnc.pumpUntil([&] { return vnc.size() == FrameSize{1280, 800}; }));
    // The pointer, which the screen helper draws in and the X server's image lacks.
    Window rootReturn = 0, child = 0;
    int pointerX = 0, pointerY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    XQueryPointer(person.display(), DefaultRootWindow(person.display()), &rootReturn, &child,
                  &pointerX, &pointerY, &winX, &winY, &mask);
    int width = 0, height = 0, differing = -1;
    EXPECT_TRUE(vnc.pumpUntil([&] {
      const auto want = vnc.expected(person.screen(width, height));
      differing = mismatches(vnc.framebuffer(), want, width, pointerX, pointerY);
      return differing == 0;
    })) << differing
        << " pixels differ";
    std::printf(
        "viewer's connect to first complete frame (1280x800): %lld ms\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
    EXPECT_NE(log().find("screen shared with Helen@Example.com"), std::string::npos) << log();

    EXPECT_TRUE(clickReachesDesktop(person, vnc, 160, 660))
        << "the owner's click never reached the desktop";

    // The relay goes away in the middle of the session: it ends on both ends.
    const std::string address = site.substr(std::string("http://").size());
    relay->stop();
    vnc.pumpUntil([&] { return ended.load(); }, std::chrono::seconds(20));
    EXPECT_TRUE(ended) << "the viewer's session went on without the relay";
    // The relay is back: the daemon finds it again on its own.
    startRelay(address);
  }
  asio::post(io, [&] {
    owner.link->close();
    acceptor.close();
  });
  work.reset();
  network.join();
  EXPECT_NE(log().find("session ended"), std::string::npos) << log();

  // The owner removes unattended access from afar: the computer answers, then removes it.
  const Attempt removal = connect(kOwnerToken, kPassword, "uninstall", std::chrono::seconds(90));
  ASSERT_TRUE(removal.link) << removal.sentence;
  EXPECT_EQ(exitWithin(daemon.pid, std::chrono::seconds(20)), 0);
  daemon.pid = -1;
  EXPECT_FALSE(fs::exists(InstalledAgentFiles(root).resolve(InstalledAgentFiles::configPath)));
  const std::string commands = readFile(dir / "commands");
  EXPECT_NE(commands.find("systemctl stop net.quillmarch.agent.service"), std::string::npos)
      << commands;
  EXPECT_NE(log().find("Helen@Example.com removed unattended access"), std::string::npos);
  helper.stop();
}

// The same on a GNOME Wayland desktop: the screen helper in the person's session reaches the
// screen through the compositor's own remote desktop API, with nobody there to click; its
// sharing bar is an X client of the compositor's Xwayland.
TEST_F(ServicesSession, TheOwnerSharesAWaylandDesktopThroughTheDaemon) {
  if (::getuid() != 0) GTEST_SKIP() << "skipped: the daemon runs as root, and so must this test";
  MutterOptions options;
  options.xwayland = true;
  MutterSession desktop(options);
  WAYLAND_SESSION_OR_SKIP(desktop);
  auto window = desktop.start({WL_TESTWINDOW});
  ASSERT_TRUE(window->lineStartingWith("ready "));
  startRelay();
  installConfiguration();

  ScopedEnvironment rootSetting(MacInstaller::kRootVariable, root.string());
  ScopedEnvironment home("HOME", dir.string());
  Process daemon({QUILLMARCH_AGENT, "--daemon"});
  ASSERT_GT(daemon.pid, 0);
  std::unique_ptr<Process> helper;
  {
    const auto inside = desktop.enter();
    ScopedEnvironment qtPlatform("QT_QPA_PLATFORM", "xcb");
    helper = std::make_unique<Process>(std::vector<std::string>{QUILLMARCH_AGENT, "--screen"});
  }
  ASSERT_GT(helper->pid, 0);
  putOnConsole(root, helper->pid);
  EXPECT_EQ(wrongPasswordOnceTheHelperIsThere(), "Wrong password for this computer.");

  Attempt owner = connect(kOwnerToken, kPassword);
  ASSERT_TRUE(owner.link) << owner.sentence;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<bool> ended{false};
  asio::co_spawn(io, bridgeToLink(acceptor, owner.link, &ended), asio::detached);
  auto work = asio::make_work_guard(io);
  io.restart();
  std::thread network([&] { io.run(); });
  {
    VncClient vnc(acceptor.local_endpoint().port(), "zlib", true, 8, 4);
    ASSERT_TRUE(vnc.connected());
    ASSERT_TRUE(vnc.pumpUntil([&] { return vnc.size() == FrameSize{1280, 800}; }));
    // The test window's pattern, pixel for pixel, but for the sharing bar along the top and
    // the pointer: below the bar, what differs fits in one pointer-sized box.
    std::vector<std::uint8_t> pattern(1280 * 800 * 4);
    for (int y = 0; y < 800; ++y) {
      for (int x = 0; x < 1280; ++x) {
        const std::uint32_t c = testpattern::colourAt(x, y);
        std::uint8_t* p = &pattern[(static_cast<std::size_t>(y) * 1280 + x) * 4];
        p[0] = c & 0xff;
        p[1] = (c >> 8) & 0xff;
        p[2] = (c >> 16) & 0xff;
        p[3] = 0xff;
      }
    }
    const auto want = vnc.expected(pattern);
    int x0 = 1280, y0 = 800, x1 = 0, y1 = 0;
    EXPECT_TRUE(vnc.pumpUntil([&] {
      const auto got = vnc.framebuffer();
      if (got.size() != want.size()) return false;
      x0 = 1280, y0 = 800, x1 = 0, y1 = 0;
      for (int y = 80; y < 800; ++y) {
        for (int x = 0; x < 1280; ++x) {
          const std::size_t i = (static_cast<std::size_t>(y) * 1280 + x) * 4;
          if (std::memcmp(&got[i], &want[i], 3) == 0) continue;
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1),
          y1 = std::max(y1, y + 1);
        }
      }
      return x1 - x0 <= 64 && y1 - y0 <= 64;
    })) << "differing from "
        << x0 << "," << y0 << " to " << x1 << "," << y1;
    EXPECT_NE(log().find("screen shared with Helen@Example.com"), std::string::npos) << log();

    // The owner's click reaches the Wayland window at the same spot.
    SendPointerEvent(vnc.raw(), 640, 500, rfbButton1Mask);
    SendPointerEvent(vnc.raw(), 640, 500, 0);
    std::optional<std::string> button;
    vnc.pumpUntil([&] {
      button = window->lineStartingWith("button ", std::chrono::milliseconds(50));
      return button.has_value();
    });
    EXPECT_EQ(button.value_or("none"), "button 640 500 272 1");
  }
  asio::post(io, [&] {
    owner.link->close();
    acceptor.close();
  });
  work.reset();
  network.join();
  helper->stop();
}

}  // namespace
