#pragma once

#include <memory>

#include "platform/linux/Desktop.hpp"
#include "platform/linux/DesktopChoice.hpp"

// Opens the desktop that serves this login session (see DesktopChoice.hpp), or only one of
// the Wayland ones for the development server's `--screen wayland`.
namespace desktop {

// The session's desktop; X11 when nothing else opens, so that the failure, if any, is the
// one people know.
std::unique_ptr<Desktop> openForSession(const Options& options);

// A Wayland desktop of this session in order of preference; nullptr when none opens.
std::unique_ptr<Desktop> openWayland(const Options& options);

// One kind, nullptr when the session does not offer it.
std::unique_ptr<Desktop> open(Kind kind, const Options& options);

}  // namespace desktop
