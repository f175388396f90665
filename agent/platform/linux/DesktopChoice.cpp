/*
 * Gathers what the environment and logind say about the session, turns that into an ordered list
 * of desktop kinds, and opens the first one that works. candidates decides from the facts it is
 * given alone, and openFirst reaches the desktops only through the opener passed in. An opener can
 * decline by returning null or by throwing a std::exception; either way the next kind is tried.
 */
#include "platform/linux/DesktopChoice.hpp"

#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace desktop {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME").
bool names(const std::string& desktops, const std::string& name) {
  std::stringstream list(lower(desktops));
  std::string one;
  while (std::getline(list, one, ':')) {
    if (one == name) return true;
  }
  return false;
}

// logind's type of this process's session, or of the user's graphical one.
std::string logindType() {
  char* session = nullptr;
  // Process 0 means the caller. The second query covers a process outside any session, such as one
  // run by the user's service manager. Both strings from logind are allocated for the caller,
  // hence the calls to free.
  if (sd_pid_get_session(0, &session) < 0 && sd_uid_get_display(::getuid(), &session) < 0) {
    return {};
  }
  char* type = nullptr;
  const int found = sd_session_get_type(session, &type);
  std::free(session);
  if (found < 0 || !type) return {};
  std::string result = type;
  std::free(type);
  return result;
}

}  // namespace

std::string kindName(Kind kind) {
  switch (kind) {
    case Kind::mutter:
      return "mutter";
    case Kind::portal:
      return "portal";
    case Kind::wlroots:
      return "wlroots";
    case Kind::x11:
      return "x11";
  }
  return "unknown";
}

SessionFacts currentSession() {
  SessionFacts facts;
  facts.sessionType = lower(environment("XDG_SESSION_TYPE"));
  // environment returns an empty string for unset and empty variables alike, so logind is asked in
  // both cases.
  if (facts.sessionType.empty()) facts.sessionType = lower(logindType());
  facts.waylandDisplay = !environment("WAYLAND_DISPLAY").empty();
  facts.x11Display = !environment("DISPLAY").empty();
  facts.currentDesktop = environment("XDG_CURRENT_DESKTOP");
  return facts;
}

std::vector<Kind> candidates(const SessionFacts& facts) {
  // An explicit "x11" type wins over a set WAYLAND_DISPLAY; any other type, such as "tty" or none,
  // counts as Wayland if that variable is set.
  const bool wayland =
      facts.sessionType == "wayland" || (facts.sessionType != "x11" && facts.waylandDisplay);
  if (!wayland) return {Kind::x11};
  std::vector<Kind> kinds;
  // Mutter's API is only worth asking for on GNOME; on other desktops nobody owns its name.
  if (names(facts.currentDesktop, "gnome") || facts.currentDesktop.empty()) {
    // With no desktop name to go by, Mutter is tried as well. names lowercases the list and
    // compares whole entries, so "ubuntu:GNOME" matches.
    kinds.push_back(Kind::mutter);
  }
  kinds.push_back(Kind::portal);
  kinds.push_back(Kind::wlroots);
  if (facts.x11Display) kinds.push_back(Kind::x11);
  return kinds;
}

std::unique_ptr<Desktop> openFirst(const std::vector<Kind>& kinds, const Options& options,
                                   const Opener& open) {
  for (const Kind kind : kinds) {
    std::unique_ptr<Desktop> desktop;
    // The reason logged when the opener returns null; an exception replaces it with its own
    // message.
    std::string why = " not offered here.";
    try {
      desktop = open(kind, options);
    } catch (const std::exception& e) {
      why = std::string(" not usable: ") + e.what();
    }
    if (desktop) {
      if (options.log) options.log("Desktop: " + kindName(kind) + ".");
      return desktop;
    }
    if (options.log) options.log("Desktop " + kindName(kind) + why);
  }
  return nullptr;
}

}  // namespace desktop
