#pragma once

// A person at a private X server, as the end-to-end tests and the demo need one: finds
// windows, reads the screen, clicks through XTest; and the checks that compare what a viewer
// got with what the screen shows.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Xlib last: its macros (None, Bool, Status) break other headers; include this one last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

// An X connection of the test's own: it finds the agent's windows, reads the screen and
// presses as a person would (XTest).
class Person {
 public:
  explicit Person(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    // Windows come and go between listing them and reading their attributes (the agent's
    // question gives way to its bar): such a request fails, and the failure is no reason to
    // end the process, which is Xlib's default.
    XSetErrorHandler(+[](::Display*, XErrorEvent* error) {
      if (error->error_code != BadWindow && error->error_code != BadDrawable) {
        char text[256];
        XGetErrorText(error->display, error->error_code, text, sizeof text);
        std::fprintf(stderr, "X error: %s\n", text);
      }
      return 0;
    });
  }
  ~Person() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  ::Display* display() const { return display_; }

  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
  };

  // The visible top-level windows and where they are on the screen.
  std::vector<std::pair<Window, Box>> windows() {
    std::vector<std::pair<Window, Box>> out;
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return out;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable) continue;
      out.push_back({children[i], {a.x, a.y, a.width, a.height}});
    }
    if (children) XFree(children);
    return out;
  }

  // The window whose title (or a child's title) is `title`.
  std::optional<Box> windowTitled(const std::string& title) {
    for (const auto& [window, box] : windows()) {
      if (titled(window, title)) return box;
    }
    return std::nullopt;
  }

  // The whole screen as BGRA bytes.
  std::vector<std::uint8_t> screen(int& width, int& height) {
    return windowImage(DefaultRootWindow(display_), &width, &height);
  }

  // What one window holds, as BGRA bytes. (Under Xwayland the root window shows nothing of
  // the windows on it: each window's own pixels are what the compositor shows.)
  std::vector<std::uint8_t> windowImage(Window window, int* widthOut = nullptr,
                                        int* heightOut = nullptr) {
    XWindowAttributes a;
    XGetWindowAttributes(display_, window, &a);
    if (widthOut) *widthOut = a.width;
    if (heightOut) *heightOut = a.height;
    XImage* image = XGetImage(display_, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(a.width) * a.height * 4);
    if (!image) return out;
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        std::uint8_t* o = &out[(static_cast<std::size_t>(y) * a.width + x) * 4];
        o[0] = p & 0xff;
        o[1] = (p >> 8) & 0xff;
        o[2] = (p >> 16) & 0xff;
        o[3] = 0xff;
      }
    }
    XDestroyImage(image);
    return out;
  }

  // The middle of the rightmost thing drawn in the lowest row of content of `box` (the last
  // button of a window's bottom row), found from the pixels as an eye would.
  std::optional<std::pair<int, int>> lastButtonOfBottomRow(const Box& box) {
    XImage* image = grab(box, box.y, box.height);
    if (!image) return std::nullopt;
    // The edges are left out: the bar's rounded corners show what is behind them.
    constexpr int kInset = 10;
    const unsigned long background = XGetPixel(image, kInset, box.height / 2);
    auto drawn = [&](int x, int y) { return XGetPixel(image, x, y) != background; };
    auto rowDrawn = [&](int y) {
      for (int x = kInset; x < box.width - kInset; ++x) {
        if (drawn(x, y)) return true;
      }
      return false;
    };
    std::optional<std::pair<int, int>> found;
    int bottom = box.height - 4;
    while (bottom > 3 && !rowDrawn(bottom)) --bottom;
    if (bottom > 3) {
      int top = bottom;
      while (top > 3 && rowDrawn(top - 1)) --top;
      const int middle = (top + bottom) / 2;
      int right = box.width - kInset - 1;
      while (right > kInset && !drawn(right, middle)) --right;
      if (right > kInset) found = std::make_pair(box.x + right - 12, box.y + middle);
    }
    XDestroyImage(image);
    return found;
  }

  // The middle of the first thing drawn on the row of the last button of `box`.
  std::optional<std::pair<int, int>> firstButtonOfBottomRow(const Box& box) {
    const auto last = lastButtonOfBottomRow(box);
    if (!last) return std::nullopt;
    XImage* image = grab(box, last->second, 1);
    if (!image) return std::nullopt;
    const unsigned long background = XGetPixel(image, 10, 0);
    std::optional<std::pair<int, int>> found;
    for (int column = 10; column < box.width - 10 && !found; ++column) {
      if (XGetPixel(image, column, 0) != background) {
        found = std::make_pair(box.x + column + 12, last->second);
      }
    }
    XDestroyImage(image);
    return found;
  }

  // The two buttons of a question (Decline, Allow), only when the bottom row holds two side by
  // side: the steps before the question have a single Cancel there, which must not be pressed.
  std::optional<std::pair<std::pair<int, int>, std::pair<int, int>>> questionButtons(
      const Box& box) {
    const auto right = lastButtonOfBottomRow(box);
    const auto left = firstButtonOfBottomRow(box);
    if (!right || !left || left->first >= right->first - 60) return std::nullopt;
    return std::make_pair(*left, *right);
  }

  void click(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
  }

 private:
  // Rows y ≤ row < y + height of the top-level window at `box`, as the screen shows them. An X
  // server that keeps each window's pixels apart (Xwayland) has none on the root window: the
  // window's own are read there.
  XImage* grab(const Box& box, int y, int height) {
    const bool rootless = std::getenv("WAYLAND_DISPLAY") != nullptr;
    if (!rootless) {
      return XGetImage(display_, DefaultRootWindow(display_), box.x, y, box.width, height,
                       AllPlanes, ZPixmap);
    }
    for (const auto& [window, at] : windows()) {
      if (at.x == box.x && at.y == box.y && at.width == box.width && at.height == box.height) {
        return XGetImage(display_, window, 0, y - box.y, box.width, height, AllPlanes, ZPixmap);
      }
    }
    return nullptr;
  }

  bool titled(Window window, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(display_, window, &name) && name) {
      const bool match = title == name;
      XFree(name);
      if (match) return true;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    bool match = false;
    if (XQueryTree(display_, window, &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && !match; ++i) match = titled(children[i], title);
      if (children) XFree(children);
    }
    return match;
  }

  ::Display* display_;
};

// VmRSS of a process, as the kernel reports it.
inline std::string residentMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return line.substr(6);
  }
  return "unknown";
}

// Pixels of the viewer's framebuffer that differ from what the screen shows, outside the
// cursor, which the agent draws in and the X server's image lacks.
inline int mismatches(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                      int width, int cursorX, int cursorY) {
  if (got.size() != want.size()) return -1;
  int count = 0;
  for (std::size_t i = 0; i + 3 < got.size(); i += 4) {
    const int x = static_cast<int>((i / 4) % width), y = static_cast<int>((i / 4) / width);
    if (std::abs(x - cursorX) < 40 && std::abs(y - cursorY) < 40) continue;
    if (got[i] != want[i] || got[i + 1] != want[i + 1] || got[i + 2] != want[i + 2]) ++count;
  }
  return count;
}
