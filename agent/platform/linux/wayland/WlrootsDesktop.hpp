#pragma once

#include <memory>

#include "platform/linux/Desktop.hpp"

namespace wayland {

// A wlroots desktop (sway and its kin) reached through the compositor's own protocols: its
// outputs captured by screen copies, input through a virtual pointer and keyboard. The
// display modes can't be changed from here: a session stays at the current size. None, with
// the reason in the log, unless $WAYLAND_DISPLAY answers within 2 s and offers screen copies;
// without the virtual devices the desktop is shown and its input dropped.
std::unique_ptr<desktop::Desktop> openWlroots(const desktop::Options& options);

}  // namespace wayland
