#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <vector>

#include "platform/ScreenPlatform.hpp"

// The XRandR monitors of a screen as displays. When the server has no RandR monitors, the
// whole screen is one display with id 0.
namespace x11 {

std::vector<platform::Display> monitors(::Display* display);

// The display with `id` as it is now, or none when it is gone.
std::optional<platform::Display> monitor(::Display* display, std::uint32_t id);

// The id of the primary output's monitor, or the first monitor's, or 0.
std::uint32_t primaryMonitor(::Display* display);

}  // namespace x11
