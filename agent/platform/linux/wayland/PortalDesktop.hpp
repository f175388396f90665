#pragma once

#include <chrono>
#include <memory>

#include "platform/linux/Desktop.hpp"

namespace wayland {

// The desktop through the desktop portal (org.freedesktop.portal.RemoteDesktop with a
// ScreenCast monitor): for Wayland desktops with neither Mutter's own API nor the wlroots
// protocols, e.g. KDE. The first capture shows the desktop's own dialog, after the person's
// Allow in our window; the portal session then serves every later session of this process
// without asking again, until the desktop closes it (its own stop control), which ends the
// running capture. The portal cannot change display modes: only the current size is listed.
// nullptr (with the reason in options.log) when the session bus has no portal with remote
// desktop and screen casting; the look takes at most about two seconds, or up to ten when an
// installed portal has to be started first.
// The first capture waits up to `answerWait` for the person to answer the dialog, on the
// session's flow, which stands still meanwhile.
std::unique_ptr<desktop::Desktop> openPortal(
    const desktop::Options& options,
    std::chrono::milliseconds answerWait = std::chrono::seconds(60));

}  // namespace wayland
