#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/DisplayModes.hpp"
#include "platform/linux/X11.hpp"

// Display modes on X11: the XRandR modes of an output (a display's id is its output's id),
// where points are pixels. Setting a mode resizes the screen as the monitors' new bounding
// box needs, growing it before the CRTC changes and shrinking it after. One connection,
// serialised for any thread.
class X11DisplayModes : public platform::DisplayModes {
 public:
  explicit X11DisplayModes(std::string display = {});

  std::optional<platform::DisplayMode> current(std::uint32_t display) override;
  std::vector<platform::DisplayMode> all(std::uint32_t display) override;
  int set(std::uint32_t display, const platform::DisplayMode& mode) override;

 private:
  std::mutex lock_;
  x11::DisplayPtr display_;
};
