#include "ScopedEnvironment.hpp"
#include "TestPattern.hpp"
#include "WaylandSession.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

namespace fs = std::filesystem;

struct Desktop {
  std::string name;
  std::function<std::unique_ptr<WaylandSession>(int width, int height)> make;
};

// Names the desktop in test names (gtest would print its bytes).
void PrintTo(const Desktop& desktop, std::ostream* out) { *out << desktop.name; }

class WaylandSessionTest : public testing::TestWithParam<Desktop> {};

TEST_P(WaylandSessionTest, RunsPrivatelyAtItsSizeAndLeavesNothingBehind) {
  std::string runtimeDir;
  {
    auto desktop = GetParam().make(1024, 768);
    WAYLAND_SESSION_OR_SKIP(*desktop);
    runtimeDir = desktop->runtimeDir();

    struct stat info {};
    ASSERT_EQ(0, stat(runtimeDir.c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 0777u);
    EXPECT_EQ(0u, desktop->busAddress().rfind("unix:path=" + runtimeDir + "/bus", 0))
        << desktop->busAddress();
    EXPECT_TRUE(fs::exists(runtimeDir + "/" + desktop->waylandDisplay()));
    EXPECT_FALSE(WaylandSession::processesUsing(runtimeDir).empty());
    // A program that leaves its process group, as a daemon does, goes with the desktop too.
    auto detached = desktop->start({"setsid", "--fork", "sleep", "600"});
    EXPECT_EQ(0, detached->exitStatus());

    EnvironmentPairs expected{{"XDG_RUNTIME_DIR", runtimeDir},
                              {"DBUS_SESSION_BUS_ADDRESS", desktop->busAddress()},
                              {"WAYLAND_DISPLAY", desktop->waylandDisplay()},
                              {"XDG_SESSION_TYPE", "wayland"}};
    auto environment = desktop->environment();
    for (const auto& pair : expected) {
      EXPECT_NE(std::find(environment.begin(), environment.end(), pair), environment.end())
          << pair.first;
    }
  }
  EXPECT_FALSE(fs::exists(runtimeDir));
  EXPECT_EQ(std::vector<std::string>{}, WaylandSession::processesUsing(runtimeDir));
}

// The test window fills the output, says so once it is on screen, and ends when told.
TEST_P(WaylandSessionTest, TestWindowFillsTheOutputAndQuits) {
  auto desktop = GetParam().make(1024, 768);
  WAYLAND_SESSION_OR_SKIP(*desktop);
  auto window = desktop->start({WL_TESTWINDOW});
  ASSERT_TRUE(window->started());
  EXPECT_EQ("ready 1024 768", window->lineStartingWith("ready ").value_or("no ready line"));
  ASSERT_TRUE(window->send("fill ff0000 10 20 30 40"));
  EXPECT_EQ("filled 10 20 30 40", window->lineStartingWith("filled ").value_or("no fill"));
  ASSERT_TRUE(window->send("quit"));
  EXPECT_EQ(0, window->exitStatus());
}

// Captures are compared with the test window's pattern pixel for pixel: no pixel may equal its
// right or lower neighbour, so that a picture off by one pixel anywhere does not match.
TEST(TestPatternTest, EveryPixelDiffersFromItsNeighbours) {
  int alike = 0;
  for (int y = 0; y < 1200; ++y) {
    for (int x = 0; x < 1920; ++x) {
      auto colour = testpattern::colourAt(x, y);
      alike +=
          colour == testpattern::colourAt(x + 1, y) || colour == testpattern::colourAt(x, y + 1);
    }
  }
  EXPECT_EQ(0, alike);
}

// A child's own variables win over the desktop's, once each, and the test's display is not
// passed on.
TEST(WaylandSessionChildTest, ExtraVariablesWinOverTheDesktops) {
  SwaySession desktop;
  WAYLAND_SESSION_OR_SKIP(desktop);
  ScopedEnvironment display("DISPLAY", ":99");
  auto child = desktop.start({"env"}, {{"WAYLAND_DISPLAY", "elsewhere"}, {"EXTRA", "yes"}});
  std::vector<std::string> seen;
  while (auto line = child->line()) {
    for (const char* name : {"WAYLAND_DISPLAY=", "DISPLAY=", "EXTRA="}) {
      if (line->rfind(name, 0) == 0) seen.push_back(*line);
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ((std::vector<std::string>{"EXTRA=yes", "WAYLAND_DISPLAY=elsewhere"}), seen);
  EXPECT_EQ(0, child->exitStatus());
}

// Mutter's remote-desktop input, straight over D-Bus, reaches the test window as the lines it
// promises: typed text with the modifiers in effect, key names, and clicks where the pointer is.
TEST(WaylandTestWindowTest, ReportsMutterInputAsTextKeysAndClicks) {
  MutterSession desktop({.width = 1024, .height = 768});
  WAYLAND_SESSION_OR_SKIP(desktop);
  auto window = desktop.start({WL_TESTWINDOW, "--motion"});
  ASSERT_EQ("ready 1024 768", window->lineStartingWith("ready ").value_or("no ready line"));

  sd_bus* bus = nullptr;
  ASSERT_LE(0, sd_bus_new(&bus));
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> owner(bus, sd_bus_flush_close_unref);
  sd_bus_set_address(bus, desktop.busAddress().c_str());
  sd_bus_set_bus_client(bus, 1);
  ASSERT_LE(0, sd_bus_start(bus));
  sd_bus_message* reply = nullptr;
  ASSERT_LE(0, sd_bus_call_method(
                   bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                   "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, &reply, ""));
  const char* path = nullptr;
  ASSERT_LE(0, sd_bus_message_read(reply, "o", &path));
  std::string session = path;
  sd_bus_message_unref(reply);
  auto call = [&](const char* method, const char* types, auto... args) {
    return sd_bus_call_method(bus, "org.gnome.Mutter.RemoteDesktop", session.c_str(),
                              "org.gnome.Mutter.RemoteDesktop.Session", method, nullptr, nullptr,
                              types, args...) >= 0;
  };
  ASSERT_TRUE(call("Start", ""));
  auto press = [&](unsigned keysym) {
    return call("NotifyKeyboardKeysym", "ub", keysym, 1) &&
           call("NotifyKeyboardKeysym", "ub", keysym, 0);
  };
  // The window binds the seat's virtual devices only once they exist: Shift and a nudge of the
  // pointer until both are heard.
  auto until = [&](const std::function<bool()>& send, const std::string& line) {
    for (int attempt = 0; attempt < 40; ++attempt) {
      if (!send()) return false;
      if (window->lineStartingWith(line, std::chrono::milliseconds(500))) return true;
    }
    return false;
  };
  ASSERT_TRUE(until([&] { return press(0xffe1); }, "keysym Shift_L"));
  ASSERT_TRUE(
      until([&] { return call("NotifyPointerMotionRelative", "dd", 1.0, 1.0); }, "motion "));

  for (unsigned keysym : {'A', '!', '@', 'a'}) ASSERT_TRUE(press(keysym));
  ASSERT_TRUE(press(0xff0d));
  // Mutter holds Shift itself for a capital or a symbol: the window names that key as well.
  for (const char* line : {"key A", "key !", "key @", "key a"}) {
    EXPECT_EQ(line, window->lineStartingWith("key ").value_or("nothing"));
  }
  EXPECT_TRUE(window->lineStartingWith("keysym Return"));

  // Far past the top left corner, then to (100, 50).
  ASSERT_TRUE(call("NotifyPointerMotionRelative", "dd", -5000.0, -5000.0));
  ASSERT_TRUE(call("NotifyPointerMotionRelative", "dd", 100.0, 50.0));
  ASSERT_TRUE(call("NotifyPointerButton", "ib", 0x110, 1));
  ASSERT_TRUE(call("NotifyPointerButton", "ib", 0x110, 0));
  EXPECT_EQ("button 100 50 272 1", window->lineStartingWith("button").value_or("nothing"));
  EXPECT_EQ("button 100 50 272 0", window->lineStartingWith("button").value_or("nothing"));
  call("Stop", "");
}

template <typename Session, typename Options>
Desktop desktopOf(const std::string& name) {
  return {name, [](int width, int height) -> std::unique_ptr<WaylandSession> {
            return std::make_unique<Session>(Options{.width = width, .height = height});
          }};
}

INSTANTIATE_TEST_SUITE_P(Desktops, WaylandSessionTest,
                         testing::Values(desktopOf<MutterSession, MutterOptions>("Mutter"),
                                         desktopOf<SwaySession, SwayOptions>("Sway")),
                         [](const auto& desktop) { return desktop.param.name; });

}  // namespace
