#pragma once

#include <string>

// Puts text on the desktop's clipboard (the X11 CLIPBOARD selection on Linux). Callable from
// any thread: the work is queued to the UI thread, where Qt owns the selection and answers
// other applications' requests for it while the application runs.
namespace ui {

void setClipboardText(const std::string& text);

}  // namespace ui
