#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

  // Gives the window an empty pointer shape, so that a server that draws the pointer into its
  // frames draws nothing and its picture can be compared with the screen's pixel for pixel.
  void hideCursor() {
    char none = 0;
    XColor black{};
    const Pixmap blank = XCreateBitmapFromData(display_, window_, &none, 1, 1);
    const Cursor cursor = XCreatePixmapCursor(display_, blank, blank, &black, &black, 0, 0);
    XDefineCursor(display_, window_, cursor);
    XFreeCursor(display_, cursor);
    XFreePixmap(display_, blank);
    XSync(display_, False);
  }

  // Moves the pixels of (x, y, w, h) to (toX, toY) inside the window, as a scrolling page does.
  void copy(int x, int y, int w, int h, int toX, int toY) {
    XCopyArea(display_, window_, window_, gc_, x, y, static_cast<unsigned>(w),
              static_cast<unsigned>(h), toX, toY);
    XSync(display_, False);
  }

  // Puts w × h pixels of 0x00RRGGBB (rows without gaps) at (x, y).
  void put(int x, int y, int w, int h, std::uint32_t* pixels) {
    XImage* image =
        XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)),
                     static_cast<unsigned>(DefaultDepth(display_, DefaultScreen(display_))),
                     ZPixmap, 0, reinterpret_cast<char*>(pixels), static_cast<unsigned>(w),
                     static_cast<unsigned>(h), 32, w * 4);
    XPutImage(display_, window_, gc_, image, 0, 0, x, y, static_cast<unsigned>(w),
              static_cast<unsigned>(h));
    image->data = nullptr;  // the caller's
    XDestroyImage(image);
    XSync(display_, False);
  }

  // The root window's pixels as the server holds them, 4 bytes each (blue, green, red, unused),
  // rows without gaps; empty when the server would not give them.
  std::vector<std::uint8_t> screen() const {
    std::vector<std::uint8_t> out;
    XImage* image = XGetImage(display_, RootWindow(display_, DefaultScreen(display_)), 0, 0,
                              static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                              AllPlanes, ZPixmap);
    if (!image) return out;
    if (image->bits_per_pixel == 32) {
      out.resize(static_cast<std::size_t>(width_) * height_ * 4);
      for (int y = 0; y < height_; ++y) {
        std::memcpy(out.data() + static_cast<std::size_t>(y) * width_ * 4,
                    image->data + static_cast<std::size_t>(y) * image->bytes_per_line,
                    static_cast<std::size_t>(width_) * 4);
      }
    }
    XDestroyImage(image);
    return out;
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
