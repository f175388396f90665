#pragma once

#include <memory>

#include "platform/linux/Desktop.hpp"

// The X11 desktop of an X display: XShm/XDamage capture, XTest input, XRandR modes.
namespace desktop {
std::unique_ptr<Desktop> openX11(const Options& options);
}
