#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/Desktop.hpp"

// Which kind of desktop serves this login session, decided at start from what the session
// is. Wayland desktops are tried in order of preference, each declining quickly when its
// compositor does not offer it: GNOME's own remote desktop API (no dialog), the desktop
// portal (the desktop's own dialog), the wlroots protocols. X11 serves X11 sessions; on a
// Wayland session it is the last resort, as it sees only the X clients there.
namespace desktop {

enum class Kind { mutter, portal, wlroots, x11 };

std::string kindName(Kind kind);

// What the session says about itself: XDG_SESSION_TYPE (or logind's session type where the
// environment does not say), whether WAYLAND_DISPLAY and DISPLAY are set, and
// XDG_CURRENT_DESKTOP.
struct SessionFacts {
  std::string sessionType;
  bool waylandDisplay = false;
  bool x11Display = false;
  std::string currentDesktop;
};

// The facts of this process's session: the environment, then logind.
SessionFacts currentSession();

// The kinds worth trying for `facts`, most preferred first.
std::vector<Kind> candidates(const SessionFacts& facts);

// Opens one kind of desktop; nullptr when the session does not offer it.
using Opener = std::function<std::unique_ptr<Desktop>(Kind, const Options&)>;

// The first of `kinds` that opens, logging each one passed over; nullptr when none does.
std::unique_ptr<Desktop> openFirst(const std::vector<Kind>& kinds, const Options& options,
                                   const Opener& open);

}  // namespace desktop
