#include "platform/linux/X11Screen.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include <mutex>

#include "platform/linux/X11.hpp"
#include "platform/linux/X11Capture.hpp"
#include "platform/linux/X11Monitors.hpp"

namespace {

// Declaring activity on X11 is immediate: the display is switched on and the screen saver's
// idle time starts again. Nothing needs undoing, so the assertion only marks the request.
class X11Wake : public platform::WakeAssertion {};

}  // namespace

struct X11Screen::State {
  std::string name;
  std::mutex lock;
  x11::DisplayPtr display;

  ::Display* connection() {
    if (!display) display = x11::open(name);
    return display.get();
  }
};

X11Screen::X11Screen(std::string display) : state_(std::make_unique<State>()) {
  state_->name = x11::displayName(display);
}

X11Screen::~X11Screen() = default;

std::vector<platform::Display> X11Screen::displays() {
  std::lock_guard guard(state_->lock);
  try {
    return x11::monitors(state_->connection());
  } catch (const std::exception& e) {
    throw platform::CaptureError(-3814, e.what());
  }
}

std::uint32_t X11Screen::mainDisplayId() {
  std::lock_guard guard(state_->lock);
  try {
    return x11::primaryMonitor(state_->connection());
  } catch (const std::exception&) {
    return 0;
  }
}

bool X11Screen::displayAsleep(std::uint32_t) {
  // Asleep: switched off by DPMS, or covered by the screen saver.
  std::lock_guard guard(state_->lock);
  try {
    ::Display* d = state_->connection();
    int event = 0, error = 0;
    if (DPMSQueryExtension(d, &event, &error) && DPMSCapable(d)) {
      CARD16 level = DPMSModeOn;
      BOOL enabled = False;
      DPMSInfo(d, &level, &enabled);
      if (enabled && level != DPMSModeOn) return true;
    }
    if (XScreenSaverQueryExtension(d, &event, &error)) {
      x11::XPtr<XScreenSaverInfo> info(XScreenSaverAllocInfo());
      if (info && XScreenSaverQueryInfo(d, DefaultRootWindow(d), info.get())) {
        return info->state == ScreenSaverOn;
      }
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

bool X11Screen::screenAccessGranted() {
  // Any client the X server lets in may read the screen.
  std::lock_guard guard(state_->lock);
  try {
    state_->connection();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool X11Screen::accessibilityTrusted() {
  std::lock_guard guard(state_->lock);
  try {
    int event, error, major, minor;
    return XTestQueryExtension(state_->connection(), &event, &error, &major, &minor);
  } catch (const std::exception&) {
    return false;
  }
}

std::unique_ptr<platform::WakeAssertion> X11Screen::wakeDisplay(const std::string&, int& result) {
  std::lock_guard guard(state_->lock);
  try {
    ::Display* d = state_->connection();
    x11::ErrorTrap trap(d);
    int event = 0, error = 0;
    if (DPMSQueryExtension(d, &event, &error) && DPMSCapable(d)) DPMSForceLevel(d, DPMSModeOn);
    XResetScreenSaver(d);
    XForceScreenSaver(d, ScreenSaverReset);
    result = trap.sync();
  } catch (const std::exception&) {
    result = -1;
  }
  return std::make_unique<X11Wake>();
}

std::unique_ptr<platform::CaptureStream> X11Screen::openStream(
    const platform::Display& display, int width, int height,
    std::function<void(const platform::Sample&)> deliver) {
  return std::make_unique<X11CaptureStream>(state_->name, display, width, height,
                                            std::move(deliver));
}
