#pragma once

#include <string>
#include <string_view>

// The window's formatted texts know one piece of inline markup: text between double asterisks
// is bold. A general Markdown renderer would read more into them ("1. In System Settings…"
// would become a list, and its number would vanish), so this turns only the bold markers into
// HTML for Qt's rich-text labels and escapes everything else. Asterisks without a closing pair
// stay as they are. Pure; any thread.
namespace ui {

std::string formattedHtml(std::string_view text);

}  // namespace ui
