// The interactive application as a person has it: the agent program on a private X server,
// started with an invite link, the development relay, and this test as the helper's viewer.
// The person's presses go through the X server; the helper's viewer is libvncclient bridged
// to the secured relay link.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "Process.hpp"
#include "RelayBridge.hpp"
#include "Tasks.hpp"
#include "VncClient.hpp"
#include "WaylandSession.hpp"
#include "XServer.hpp"
#include "base/Async.hpp"
#include "base/Timers.hpp"
#include "relay/RelayLink.hpp"
#include "relay/ShareInvite.hpp"
#include "relay/ShareRelay.hpp"

// Xlib last: its macros (None, Bool, Status) break the headers above.
#include "ClickCheck.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kToken = "helper-token";

// The development relay with the helper's account, and one invite of that helper's.
struct HelperRelay {
  explicit HelperRelay(const std::string& home) {
    std::filesystem::create_directories(home);
    const std::string accounts = home + "/accounts.json";
    std::ofstream(accounts)
        << R"({"accounts": [{"token": ")" << kToken
        << R"(", "name": "Helen Helper", "email": "helen@example.com", "provider": "google"}]})";
    relay = std::make_unique<Process>(
        std::vector<std::string>{QUILLMARCH_RELAY, "--accounts", accounts});
    const std::string first = relay->line();
    if (first.rfind("listening on ", 0) != 0) return;
    site = "http://" + first.substr(std::string("listening on ").size());
    runTask(io, [this]() -> asio::awaitable<void> {
      invite = co_await ShareRelay::createInvite(site, kToken, "Helen Helper", std::nullopt);
    }());
  }
  // The link id of the invite's link, as a quillmarch: link names it.
  std::string linkId() const { return invite.link.substr(invite.link.rfind('/') + 1); }

  // The helper's side: joins the invite and secures the link once the agent is paired.
  std::shared_ptr<RelayLink> viewer() {
    std::shared_ptr<RelayLink> link;
    runTask(
        io,
        [&]() -> asio::awaitable<void> {
          link = co_await ShareRelay::connectViewer(site, invite);
          json message;
          do {
            message = co_await link->readMessage();
          } while (message["type"] != "paired");
          co_await link->secureAsViewer(std::nullopt);
        }(),
        std::chrono::seconds(60));
    return link;
  }

  // The person presses Allow with the mouse once the question shows; where they pressed, or
  // nothing when the agent never said allow. (The answer is read by one task for the whole
  // wait: a cancelled read would close the link.)
  std::optional<std::pair<int, int>> personAllows(Person& person, RelayLink& link) {
    std::optional<std::pair<int, int>> allowAt;
    std::optional<json> answer;
    auto readAnswer = [&]() -> asio::awaitable<void> { answer = co_await link.readMessage(); };
    auto reading = spawn(io, readAnswer());
    for (int attempt = 0; attempt < 60 && !reading->done; ++attempt) {
      // Only the question has two buttons; before it a single Cancel sits where Allow will be.
      const auto window = person.windowTitled("Quillmarch Agent");
      const auto buttons = window ? person.questionButtons(*window) : std::nullopt;
      if (buttons) {
        allowAt = buttons->second;
        person.click(allowAt->first, allowAt->second);
      }
      io.restart();
      io.run_for(std::chrono::milliseconds(500));
    }
    if (!reading->done || !answer || (*answer)["type"] != "allow") return std::nullopt;
    return allowAt;
  }

  asio::io_context io;
  std::unique_ptr<Process> relay;
  std::string site;
  ShareInvite invite;
};

// The person stops from the red bar (its Stop button is the last thing on it); whether the
// session then ends for the helper too.
bool personStopsFromTheBar(Person& person, VncClient& vnc, const std::atomic<bool>& ended) {
  std::optional<Person::Box> bar;
  for (const auto& [window, box] : person.windows()) {
    if (box.y < 60 && box.height < 80 && box.width < 900 && box.x > 0) bar = box;
  }
  if (!bar) {
    ADD_FAILURE() << "no sharing bar on the screen";
    return false;
  }
  const auto stopAt = person.lastButtonOfBottomRow(*bar);
  if (!stopAt) {
    ADD_FAILURE() << "no Stop button on the bar";
    return false;
  }
  person.click(stopAt->first, stopAt->second);
  vnc.pumpUntil([&] { return ended.load(); }, std::chrono::seconds(20));
  return ended;
}

TEST(AgentAppSession, APersonAllowsAndTheHelperSeesAndUsesTheDesktop) {
  XServer x(XServer::Kind::xvfb, "1920x1080");
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  Person person(x.name());
  ASSERT_TRUE(person.ok());

  // Something to look at: coloured blocks on the root window.
  {
    ::Display* d = person.display();
    const Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    const unsigned long colours[] = {0x2060a0, 0xe0c040, 0x40a060, 0xa03050};
    for (int i = 0; i < 4; ++i) {
      XSetForeground(d, gc, colours[i]);
      XFillRectangle(d, root, gc, 1000 + i * 200, 600, 180, 300);
    }
    XFreeGC(d, gc);
    XSync(d, False);
  }

  HelperRelay helper(::testing::TempDir() + "agent-app-home");
  ASSERT_FALSE(helper.site.empty()) << "the relay did not start";
  const std::string home = ::testing::TempDir() + "agent-app-home";
  const std::string& site = helper.site;
  asio::io_context& io = helper.io;

  // The agent program, started with the link as a person opens it from the invite page (the
  // desktop entry's handler of quillmarch: links), on the private desktop.
  setenv("DISPLAY", x.name().c_str(), 1);
  setenv("QUILLMARCH_SITE", site.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  Process agent({QUILLMARCH_AGENT, "quillmarch:?join=" + helper.linkId()});
  ASSERT_GT(agent.pid, 0);

  std::shared_ptr<RelayLink> viewer = helper.viewer();
  ASSERT_TRUE(viewer);
  std::printf("agent memory while asking: %s\n", residentMemory(agent.pid).c_str());
  const auto allowAt = helper.personAllows(person, *viewer);
  ASSERT_TRUE(allowAt) << "the agent never said allow";
  const Clock::time_point allowedAt = Clock::now();

  // The helper's viewer: libvncclient through a loopback bridge to the secured link.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<bool> ended{false};
  asio::co_spawn(io, bridgeToLink(acceptor, viewer, &ended), asio::detached);
  auto work = asio::make_work_guard(io);
  io.restart();
  std::thread network([&] { io.run(); });
  {
    VncClient vnc(acceptor.local_endpoint().port(), "zlib", true, 8, 4);
    ASSERT_TRUE(vnc.connected());
    int width = 0, height = 0;
    ASSERT_TRUE(vnc.pumpUntil([&] { return vnc.size() == FrameSize{1920, 1080}; }));
    // Pixel for pixel what the X server shows (the agent's own window and bar included).
    int differing = -1;
    EXPECT_TRUE(vnc.pumpUntil([&] {
      const auto want = vnc.expected(person.screen(width, height));
      differing = mismatches(vnc.framebuffer(), want, width, allowAt->first, allowAt->second);
      return differing == 0;
    })) << differing
        << " pixels differ";
    // Reported, never asserted: how long the helper waited for the whole picture (comparing
    // included), and what the agent holds in memory while it shares.
    const auto wholePicture =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - allowedAt);
    std::printf("allow to first complete frame (1920x1080): %lld ms\n",
                static_cast<long long>(wholePicture.count()));
    std::printf("agent memory while sharing: %s\n", residentMemory(agent.pid).c_str());

    // A click from the helper reaches the desktop: a window of the test's own receives it.
    EXPECT_TRUE(clickReachesDesktop(person, vnc, 160, 960))
        << "the helper's click never reached the desktop";

    EXPECT_TRUE(personStopsFromTheBar(person, vnc, ended)) << "the session went on after Stop";
  }
  asio::post(io, [&] {
    viewer->close();
    acceptor.close();
  });
  work.reset();
  network.join();
  const int status = agent.stop();
  EXPECT_TRUE(WIFEXITED(status) || WIFSIGNALED(status));
}

// The same on a GNOME Wayland desktop: the agent's window is an X client of the compositor's
// Xwayland, as Qt makes it on such a desktop, and the screen is captured and controlled
// through the compositor's own remote desktop API, which sees every window, Wayland's and X's.
TEST(AgentAppSession, OnAWaylandDesktopThePersonAllowsAndTheHelperSeesAndUsesIt) {
  MutterOptions options;
  options.xwayland = true;
  MutterSession desktop(options);
  WAYLAND_SESSION_OR_SKIP(desktop);
  const auto inside = desktop.enter();
  Person person(desktop.x11Display());
  ASSERT_TRUE(person.ok());

  HelperRelay helper(::testing::TempDir() + "agent-app-wayland-home");
  ASSERT_FALSE(helper.site.empty()) << "the relay did not start";
  const std::string home = ::testing::TempDir() + "agent-app-wayland-home";
  asio::io_context& io = helper.io;

  setenv("QUILLMARCH_SITE", helper.site.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QUILLMARCH_LOG_STDERR", "1", 1);
  Process agent({QUILLMARCH_AGENT, "quillmarch:?join=" + helper.linkId()});
  ASSERT_GT(agent.pid, 0);

  std::shared_ptr<RelayLink> viewer = helper.viewer();
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(helper.personAllows(person, *viewer)) << "the agent never said allow";

  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<bool> ended{false};
  asio::co_spawn(io, bridgeToLink(acceptor, viewer, &ended), asio::detached);
  auto work = asio::make_work_guard(io);
  io.restart();
  std::thread network([&] { io.run(); });
  {
    VncClient vnc(acceptor.local_endpoint().port(), "zlib", true, 8, 4);
    ASSERT_TRUE(vnc.connected());
    ASSERT_TRUE(vnc.pumpUntil([&] { return vnc.size() == FrameSize{1280, 800}; }));
    // The sharing bar as the compositor shows it, pixel for pixel what the bar's own window
    // holds (its rounded edges, which show what is behind, left out).
    std::optional<std::pair<Window, Person::Box>> bar;
    for (const auto& [window, box] : person.windows()) {
      if (box.y < 60 && box.height < 80 && box.width < 900 && box.x > 0) bar = {window, box};
    }
    ASSERT_TRUE(bar) << "no sharing bar on the screen";
    int differing = -1;
    EXPECT_TRUE(vnc.pumpUntil([&] {
      const auto want = vnc.expected(person.windowImage(bar->first));
      const auto got = vnc.framebuffer();
      const auto& box = bar->second;
      if (want.size() != static_cast<std::size_t>(box.width) * box.height * 4) return false;
      differing = 0;
      for (int y = 10; y < box.height - 10; ++y) {
        for (int x = 10; x < box.width - 10; ++x) {
          const std::size_t w = (static_cast<std::size_t>(y) * box.width + x) * 4;
          const std::size_t g = (static_cast<std::size_t>(box.y + y) * 1280 + box.x + x) * 4;
          if (std::memcmp(&want[w], &got[g], 3) != 0) ++differing;
        }
      }
      return differing == 0;
    })) << differing
        << " pixels of the bar differ";

    // A click from the helper reaches an X window of the test's own through the compositor,
    // once the helper sees that window (the compositor shows a new window a frame later).
    {
      ::Display* d = person.display();
      XSetWindowAttributes attributes{};
      attributes.override_redirect = True;
      attributes.event_mask = ButtonPressMask;
      attributes.background_pixel = 0xc02080;
      const Window target = XCreateWindow(
          d, DefaultRootWindow(d), 100, 640, 120, 120, 0, CopyFromParent, InputOutput,
          CopyFromParent, CWOverrideRedirect | CWEventMask | CWBackPixel, &attributes);
      XMapRaised(d, target);
      XSync(d, False);
      const std::vector<std::uint8_t> magenta =
          vnc.expected(std::vector<std::uint8_t>{0x80, 0x20, 0xc0, 0xff});
      EXPECT_TRUE(vnc.pumpUntil([&] {
        const auto got = vnc.framebuffer();
        return std::memcmp(&got[(static_cast<std::size_t>(700) * 1280 + 160) * 4], magenta.data(),
                           3) == 0;
      })) << "the helper never saw the new window";
      SendPointerEvent(vnc.raw(), 160, 700, rfbButton1Mask);
      SendPointerEvent(vnc.raw(), 160, 700, 0);
      bool pressed = false;
      vnc.pumpUntil([&] {
        while (XPending(d)) {
          XEvent event;
          XNextEvent(d, &event);
          pressed = pressed || (event.type == ButtonPress && event.xbutton.window == target);
        }
        return pressed;
      });
      EXPECT_TRUE(pressed) << "the helper's click never reached the desktop";
      XDestroyWindow(d, target);
      XSync(d, False);
    }

    EXPECT_TRUE(personStopsFromTheBar(person, vnc, ended)) << "the session went on after Stop";
  }
  asio::post(io, [&] {
    viewer->close();
    acceptor.close();
  });
  work.reset();
  network.join();
  agent.stop();
}

// The D-Bus processes (an automatically started session bus and its launcher) that serve the X
// display `display`, found by their environment.
std::vector<std::string> sessionBusesFor(const std::string& display) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command;
    std::getline(std::ifstream(entry.path() / "comm"), command);
    if (command != "dbus-daemon" && command != "dbus-launch") continue;
    std::ifstream environment(entry.path() / "environ");
    std::string variable;
    while (std::getline(environment, variable, '\0')) {
      if (variable == "DISPLAY=" + display) found.push_back(command + " " + pid);
    }
  }
  return found;
}

// On a desktop without a session bus, starting and quitting the agent leaves no bus running
// that D-Bus started for it.
TEST(AgentAppSession, NoSessionBusOutlivesTheAgent) {
  XServer x;
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  Person person(x.name());
  ASSERT_TRUE(person.ok());
  const std::string home = ::testing::TempDir() + "agent-app-bus-home";
  std::filesystem::create_directories(home);
  setenv("DISPLAY", x.name().c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  {
    Process agent({QUILLMARCH_AGENT});
    ASSERT_GT(agent.pid, 0);
    for (int i = 0; i < 200 && !person.windowTitled("Quillmarch Agent"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(person.windowTitled("Quillmarch Agent")) << "the agent's window never showed";
    agent.stop();
  }
  const auto buses = sessionBusesFor(x.name());
  EXPECT_TRUE(buses.empty()) << buses.front();
}

}  // namespace
