#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <string>

// Small RAII pieces shared by the X11 implementations of the platform interfaces. Each
// implementation opens its own connection and uses it from one thread at a time, so no
// connection is ever shared between threads.
namespace x11 {

struct DisplayCloser {
  void operator()(::Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<::Display, DisplayCloser>;

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

// Opens a connection to `name` (empty: $DISPLAY). Throws std::runtime_error with a sentence
// when the server cannot be reached. Makes Xlib thread-aware and replaces its default error
// handler, which would end the process on the first protocol error, with one that records it.
DisplayPtr open(const std::string& name = {});

// The display name to use: `name`, or $DISPLAY when it is empty.
std::string displayName(const std::string& name = {});

// Records the X protocol errors of the calling thread while it lives: `sync` waits for the
// server and returns the first error code seen since construction (0 when none).
class ErrorTrap {
 public:
  explicit ErrorTrap(::Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  int sync();

 private:
  ::Display* display_;
  int saved_;
};

}  // namespace x11
