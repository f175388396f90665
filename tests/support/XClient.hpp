#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// A plain Xlib client of a test's own X server: it covers the screen with one window, draws
// into it and watches the events that arrive there, so tests can check what our capture saw
// and what our input did from the other side of the server.
class XClient {
 public:
  // An empty name (a server that did not start) opens nothing: Xlib would take $DISPLAY.
  explicit XClient(const std::string& name)
      : display_(name.empty() ? nullptr : XOpenDisplay(name.c_str())) {
    if (!display_) return;
    const int screen = DefaultScreen(display_);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | StructureNotifyMask | ExposureMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, width_, height_, 0,
                            CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    XMapRaised(display_, window_);
    XEvent event;
    do {
      XNextEvent(display_, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~XClient() {
    if (!display_) return;
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const { return display_ != nullptr; }
  ::Display* display() const { return display_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Fills a rectangle with 0xRRGGBB and waits until the server has done it.
  void fill(int x, int y, int w, int h, std::uint32_t rgb) {
    XSetForeground(display_, gc_, rgb);
    XFillRectangle(display_, window_, gc_, x, y, static_cast<unsigned>(w),
                   static_cast<unsigned>(h));
    XSync(display_, False);
  }

  void warpPointer(int x, int y) {
    XWarpPointer(display_, None, RootWindow(display_, DefaultScreen(display_)), 0, 0, 0, 0, x, y);
    XSync(display_, False);
  }

  // Waits (up to 20 s, which a loaded machine may need) for an event that `match` accepts; false
  // when none came.
  bool waitFor(const std::function<bool(XEvent&)>& match) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        if (match(event)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  ::Display* display_ = nullptr;
  Window window_ = 0;
  GC gc_ = nullptr;
  int width_ = 0, height_ = 0;
};
