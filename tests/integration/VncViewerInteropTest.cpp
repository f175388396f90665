// TigerVNC's vncviewer, on a second private Xvfb, watching rfb-testserver serve the first one
// while asking for lossless Tight: the window the viewer shows must equal the served screen in
// every pixel, after the first picture and after the page in it scrolled.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Process.hpp"
#include "XServer.hpp"

// Xlib comes last: its macros clash with the headers above.
#include "XClient.hpp"

namespace {

constexpr int kWidth = 640, kHeight = 480;

bool installed(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    if (access((dirs.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Rows of different colours with blocks in them, so that a picture shifted or cut anywhere
// differs from the original.
void drawPage(XClient& client) {
  client.fill(0, 0, kWidth, kHeight, 0xf0f0f0);
  for (int y = 0; y < kHeight; y += 20) {
    client.fill(0, y, kWidth, 20, 0xffffff - static_cast<std::uint32_t>(y) * 0x000101);
    for (int x = 8 + (y / 20) % 5 * 7; x < kWidth - 40; x += 53) {
      client.fill(x, y + 4, 30 + (x + y) % 17, 11, static_cast<std::uint32_t>(x * 0x010307 + y));
    }
  }
}

// Where the viewer's window of kWidth × kHeight is on its screen: the viewer places itself as
// if a window manager's frame were around it, so it is looked up rather than assumed.
std::optional<std::pair<int, int>> viewerWindow(const XClient& screen) {
  ::Display* d = screen.display();
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return {};
  std::optional<std::pair<int, int>> found;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
        a.width == kWidth && a.height == kHeight) {
      found = std::pair{a.x, a.y};
    }
  }
  if (children) XFree(children);
  return found;
}

// How many pixels of the viewer's window, at (left, top) of its screen, differ from `served`.
long differing(const std::vector<std::uint8_t>& served, const std::vector<std::uint8_t>& viewer,
               int viewerWidth, int viewerHeight, int left, int top) {
  if (served.size() != static_cast<std::size_t>(kWidth) * kHeight * 4 || viewer.empty() ||
      left < 0 || top < 0 || left + kWidth > viewerWidth || top + kHeight > viewerHeight) {
    return -1;
  }
  long count = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::size_t s = (static_cast<std::size_t>(y) * kWidth + x) * 4;
      const std::size_t v =
          (static_cast<std::size_t>(y + top) * viewerWidth + static_cast<std::size_t>(x + left)) *
          4;
      if (std::memcmp(&served[s], &viewer[v], 3) != 0) ++count;
    }
  }
  return count;
}

// Waits (up to 30 s, which a loaded machine may need) until the viewer's screen shows the served
// one; the number of differing pixels last seen.
long waitForSamePicture(const XClient& served, const XClient& viewerScreen) {
  long last = -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    const auto at = viewerWindow(viewerScreen);
    last = at ? differing(served.screen(), viewerScreen.screen(), viewerScreen.width(),
                          viewerScreen.height(), at->first, at->second)
              : -1;
    if (last == 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return last;
}

TEST(VncViewerInterop, ShowsTheServedScreenExactlyWithLosslessTight) {
  if (!installed("vncviewer")) {
    GTEST_SKIP() << "vncviewer is not installed (package tigervnc-viewer, in scripts/install-deps)";
  }
  XServer servedServer(XServer::Kind::xvfb, "640x480");
  XServer viewerServer(XServer::Kind::xvfb, "800x600");
  ASSERT_FALSE(servedServer.name().empty()) << "Xvfb did not start";
  ASSERT_FALSE(viewerServer.name().empty()) << "Xvfb did not start";
  XClient served(servedServer.name());
  XClient viewerScreen(viewerServer.name());
  ASSERT_TRUE(served.ok() && viewerScreen.ok());
  // The viewer's window will cover this; anything it leaves shows up as a difference.
  viewerScreen.fill(0, 0, viewerScreen.width(), viewerScreen.height(), 0xff00ff);
  // Our server draws the pointer into its frames; an empty pointer keeps them exactly the screen.
  served.hideCursor();
  drawPage(served);

  setenv("DISPLAY", servedServer.name().c_str(), 1);
  Process server({RFB_TESTSERVER, "--port", "0", "--screen", "x11"});
  const std::string first = server.line();
  const std::string prefix = "listening on 127.0.0.1:";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << "rfb-testserver said: " << first;
  const std::string port = first.substr(prefix.size());

  // The viewer keeps its settings and history under its home: a fresh one of the test's own.
  const std::string home = ::testing::TempDir() + "vncviewer-home-" + std::to_string(getpid());
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  // Without a window manager the window is undecorated.
  Process viewer({"vncviewer", "-display", viewerServer.name(), "-geometry", "640x480+0+0",
                  "-PreferredEncoding", "Tight", "-AutoSelect=0", "-NoJPEG",
                  "-CustomCompressLevel=1", "-CompressLevel", "2", "-Shared",
                  "-AlertOnFatalError=0", "-ReconnectOnError=0", "-DotWhenNoCursor=0",
                  "-SecurityTypes", "None", "127.0.0.1::" + port});
  ASSERT_GT(viewer.pid, 0);

  EXPECT_EQ(waitForSamePicture(served, viewerScreen), 0)
      << "pixels of the viewer's window that differ from the served screen";

  // The page scrolls up by three rows of text and a new row comes in at the bottom.
  for (int step = 0; step < 3; ++step) {
    served.copy(0, 20, kWidth, kHeight - 20, 0, 0);
    served.fill(0, kHeight - 20, kWidth, 20, 0x204080 + static_cast<std::uint32_t>(step) * 0x10);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(waitForSamePicture(served, viewerScreen), 0)
      << "pixels of the viewer's window that differ from the served screen after scrolling";

  viewer.stop();
  server.stop();
  std::filesystem::remove_all(home);
}

}  // namespace
