#pragma once

#include <memory>

#include "platform/linux/Desktop.hpp"

// GNOME's own remote desktop API (org.gnome.Mutter.RemoteDesktop and ScreenCast on the
// session bus), which shares the screen and takes input with no dialog: the shell shows its own
// indicator while a session runs, and its stop control ends the session, which ends our
// stream. Each capture stream is one remote desktop session recording one monitor; input goes
// to the session of the stream that runs, and is dropped while none does. Display modes go
// through org.gnome.Mutter.DisplayConfig.
namespace wayland {

class Bus;

// The Mutter desktop of this login session, or nullptr (with a log line saying why) when the
// session bus has no Mutter remote desktop. Waits at most about two seconds.
std::unique_ptr<desktop::Desktop> openMutter(const desktop::Options& options);
// The same on a session bus connection of the caller's, whose calls Mutter then takes as the
// sessions' own client (a test stops a session through it as the shell's stop control would).
std::unique_ptr<desktop::Desktop> openMutter(const desktop::Options& options,
                                             std::shared_ptr<Bus> bus);

}  // namespace wayland
