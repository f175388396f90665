/*
 * Opens X connections and gathers protocol errors through one process-wide handler writing to a
 * per-thread slot, which an ErrorTrap clears and then reads after a round trip.
 */
#include "platform/linux/X11.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace x11 {

namespace {

// The first error code of the current thread's trap, or 0.
thread_local int trappedError = 0;

int recordError(::Display*, XErrorEvent* event) {
  if (trappedError == 0) trappedError = event->error_code;
  return 0;
}

}  // namespace

std::string displayName(const std::string& name) {
  if (!name.empty()) return name;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

DisplayPtr open(const std::string& name) {
  static std::once_flag once;
  // XInitThreads has to come before other Xlib calls, hence ahead of XOpenDisplay.
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(recordError);
  });
  const std::string target = displayName(name);
  DisplayPtr display(XOpenDisplay(target.empty() ? nullptr : target.c_str()));
  if (!display) throw std::runtime_error("Can't open the X display \"" + target + "\".");
  return display;
}

ErrorTrap::ErrorTrap(::Display* display) : display_(display), saved_(trappedError) {
  // Errors of earlier requests arrive during this round trip and are cleared below, so this trap
  // doesn't report them.
  XSync(display_, False);
  trappedError = 0;
}

ErrorTrap::~ErrorTrap() { trappedError = saved_; }

int ErrorTrap::sync() {
  XSync(display_, False);
  return trappedError;
}

}  // namespace x11
