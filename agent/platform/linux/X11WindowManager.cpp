/*
 * Decides whether a window manager is present by asking the X server itself. The WM_Sn selection
 * is tried first, as a single lookup; without an owner, the check property is read on the root
 * window and then on the window it names.
 */
#include "platform/linux/X11WindowManager.hpp"

#include <X11/Xatom.h>

#include <optional>
#include <stdexcept>

#include "platform/linux/X11.hpp"

namespace x11 {

namespace {

// The window that `window`'s _NET_SUPPORTING_WM_CHECK names, if it names one.
std::optional<Window> supportingWindow(::Display* display, Window window, Atom check) {
  ErrorTrap trap(display);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, check, 0, 1, False, XA_WINDOW, &type,
                                        &format, &count, &after, &data);
  const XPtr<unsigned char> owned(data);
  // An absent property still returns Success, with type None and no items, so the type and count
  // are tested too. A window that no longer exists ends up in the trap.
  if (trap.sync() != 0 || status != Success || type != XA_WINDOW || format != 32 || count != 1 ||
      !data) {
    return std::nullopt;
  }
  // Xlib hands 32-bit properties over as longs.
  return static_cast<Window>(*reinterpret_cast<const unsigned long*>(data));
}

}  // namespace

bool windowManagerRunning(const std::string& name) {
  DisplayPtr display;
  try {
    display = open(name);
  } catch (const std::runtime_error&) {
    return false;
  }
  ::Display* d = display.get();
  const std::string selection = "WM_S" + std::to_string(DefaultScreen(d));
  if (XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False)) != None) return true;
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const auto child = supportingWindow(d, DefaultRootWindow(d), check);
  // A property left behind by a manager that has gone fails here.
  return child && supportingWindow(d, *child, check) == child;
}

}  // namespace x11
