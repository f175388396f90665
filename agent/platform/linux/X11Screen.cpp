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

bool haveDpms(::Display* d) {
  int event = 0, error = 0;
  return DPMSQueryExtension(d, &event, &error) && DPMSCapable(d);
}

}  // namespace

struct X11Screen::State {
  std::string name;
  std::mutex lock;
  x11::DisplayPtr display;

  ::Display* connection() {
    if (!display) display = x11::open(name);
    return display.get();
  }

  // Runs `work` on the connection, one caller at a time; `unreachable` when the X server
  // can't be reached.
  template <typename Work, typename T>
  T use(Work work, T unreachable) {
    std::lock_guard guard(lock);
    try {
      return work(connection());
    } catch (const std::exception&) {
      return unreachable;
    }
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
    throw platform::CaptureError(platform::kCaptureNoDisplayList, e.what());
  }
}

std::uint32_t X11Screen::mainDisplayId() {
  return state_->use([](::Display* d) { return x11::primaryMonitor(d); }, std::uint32_t{0});
}

bool X11Screen::displayAsleep(std::uint32_t) {
  // Asleep: switched off by DPMS, or covered by the screen saver.
  return state_->use(
      [](::Display* d) {
        if (haveDpms(d)) {
          CARD16 level = DPMSModeOn;
          BOOL enabled = False;
          DPMSInfo(d, &level, &enabled);
          if (enabled && level != DPMSModeOn) return true;
        }
        int event = 0, error = 0;
        if (!XScreenSaverQueryExtension(d, &event, &error)) return false;
        x11::XPtr<XScreenSaverInfo> info(XScreenSaverAllocInfo());
        return info && XScreenSaverQueryInfo(d, DefaultRootWindow(d), info.get()) &&
               info->state == ScreenSaverOn;
      },
      false);
}

bool X11Screen::screenAccessGranted() {
  // Any client the X server lets in may read the screen.
  return state_->use([](::Display*) { return true; }, false);
}

bool X11Screen::accessibilityTrusted() {
  return state_->use(
      [](::Display* d) {
        int event, error, major, minor;
        return XTestQueryExtension(d, &event, &error, &major, &minor) == True;
      },
      false);
}

std::unique_ptr<platform::WakeAssertion> X11Screen::wakeDisplay(const std::string&, int& result) {
  result = state_->use(
      [](::Display* d) {
        x11::ErrorTrap trap(d);
        if (haveDpms(d)) DPMSForceLevel(d, DPMSModeOn);
        XResetScreenSaver(d);
        XForceScreenSaver(d, ScreenSaverReset);
        return trap.sync();
      },
      -1);
  return std::make_unique<X11Wake>();
}

std::unique_ptr<platform::CaptureStream> X11Screen::openStream(
    const platform::Display& display, int width, int height,
    std::function<void(const platform::Sample&)> deliver) {
  return std::make_unique<X11CaptureStream>(state_->name, display, width, height,
                                            std::move(deliver));
}
