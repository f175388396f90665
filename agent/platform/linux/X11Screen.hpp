#pragma once

#include <string>

#include "platform/ScreenPlatform.hpp"

// The screen facilities on an X11 desktop. Displays are the XRandR monitors, each named by
// the id of its first output (the id display modes use too); the main display is the one of
// the primary output. Streams capture on their own thread and connection (XShm, driven by
// XDamage, the XFixes cursor drawn in). Waking goes through DPMS and the screen saver. The
// object itself may be called from any one thread at a time.
class X11Screen : public platform::ScreenPlatform {
 public:
  // `display` is the X display name; empty means $DISPLAY.
  explicit X11Screen(std::string display = {});
  ~X11Screen() override;

  std::vector<platform::Display> displays() override;
  std::uint32_t mainDisplayId() override;
  bool displayAsleep(std::uint32_t display) override;
  bool screenAccessGranted() override;
  bool accessibilityTrusted() override;
  std::unique_ptr<platform::WakeAssertion> wakeDisplay(const std::string& name,
                                                       int& result) override;
  std::unique_ptr<platform::CaptureStream> openStream(
      const platform::Display& display, int width, int height,
      std::function<void(const platform::Sample&)> deliver) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
