#pragma once

#include <string>

namespace x11 {

// Whether a window manager runs on the X display `name` (empty: $DISPLAY): something owns the
// screen's WM_Sn selection, or the root window's _NET_SUPPORTING_WM_CHECK names a window that
// names itself. Without one, nobody iconifies a window that asks for it: a minimised window
// stays where it was. False when the display can't be opened. Any thread; it opens a short
// connection of its own.
bool windowManagerRunning(const std::string& name = {});

}  // namespace x11
