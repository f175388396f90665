#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/DisplayModes.hpp"
#include "platform/InputPlatform.hpp"
#include "platform/Log.hpp"
#include "platform/ScreenPlatform.hpp"

// One desktop as the screen side reaches it: its screen, its input and its display modes,
// which on Wayland share one session with the compositor (Mutter's remote desktop, a portal
// session, the wlroots protocols' objects). Which kind serves this login session is chosen at
// start from what the session is (see DesktopChoice.hpp).
namespace desktop {

struct Options {
  // Puts text on the clipboard from the UI thread; without it clipboard text is dropped.
  std::function<void(const std::string&)> clipboard;
  double doubleClickInterval = 0.4;
  platform::LogLine log;
  // The X display (X11 only); empty means $DISPLAY.
  std::string display;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // A short name for the log: "x11", "mutter", "portal", "wlroots".
  virtual std::string name() const = 0;
  virtual platform::ScreenPlatform& screen() = 0;
  virtual platform::InputPlatform& input() = 0;
  virtual platform::DisplayModes& modes() = 0;
};

}  // namespace desktop
