#include "WaylandSession.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

namespace fs = std::filesystem;

// Processes whose environment names this runtime directory: what a desktop started, and
// whatever those started in turn.
std::vector<std::string> processesIn(const std::string& runtimeDir) {
  std::string mark = "XDG_RUNTIME_DIR=" + runtimeDir;
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    for (std::size_t end; (end = environment.find('\0', at)) != std::string::npos; at = end + 1) {
      if (environment.compare(at, end - at, mark) == 0) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        found.push_back(pid + " " + name);
        break;
      }
    }
  }
  return found;
}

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
    EXPECT_FALSE(processesIn(runtimeDir).empty());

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
  EXPECT_EQ(std::vector<std::string>{}, processesIn(runtimeDir));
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

INSTANTIATE_TEST_SUITE_P(Desktops, WaylandSessionTest,
                         testing::Values(Desktop{
                             "Mutter",
                             [](int width, int height) -> std::unique_ptr<WaylandSession> {
                               return std::make_unique<MutterSession>(
                                   MutterOptions{.width = width, .height = height});
                             }}),
                         [](const auto& desktop) { return desktop.param.name; });

}  // namespace
