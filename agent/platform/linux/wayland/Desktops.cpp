/*
 * Ties each desktop kind to its opener and hands `open` to openFirst as the way to try one. Only
 * X11 and Mutter have an opener; the portal and wlroots kinds give nullptr, the same answer as a
 * kind the session lacks.
 */
#include "platform/linux/wayland/Desktops.hpp"

#include "platform/linux/X11Desktop.hpp"
#include "platform/linux/wayland/MutterDesktop.hpp"

namespace desktop {

std::unique_ptr<Desktop> open(Kind kind, const Options& options) {
  switch (kind) {
    case Kind::x11:
      return openX11(options);
    case Kind::mutter:
      return wayland::openMutter(options);
    case Kind::portal:
    case Kind::wlroots:
      return nullptr;
  }
  return nullptr;
}

std::unique_ptr<Desktop> openForSession(const Options& options) {
  const SessionFacts facts = currentSession();
  auto kinds = candidates(facts);
  if (options.log) {
    options.log("Session type " + (facts.sessionType.empty() ? "unknown" : facts.sessionType) +
                ", desktop " + (facts.currentDesktop.empty() ? "unknown" : facts.currentDesktop) +
                ".");
  }
  if (auto desktop = openFirst(kinds, options, open)) return desktop;
  // Reached whatever `kinds` held, so X11 is tried even if it wasn't a candidate.
  return openX11(options);
}

std::unique_ptr<Desktop> openWayland(const Options& options) {
  return openFirst({Kind::mutter, Kind::portal, Kind::wlroots}, options, open);
}

}  // namespace desktop
