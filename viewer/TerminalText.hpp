#pragma once

#include <string>
#include <string_view>

// Text from outside (the relay, the computer, the saved list) on its way to the helper's
// terminal. A computer chooses its name, its decline reason and its errors: escape sequences or
// line breaks in them would let it rewrite what the terminal shows, or forge the lines that
// scripts read ("allowed", "bridge: …").
namespace TerminalText {

// The text as well-formed UTF-8 without control characters (C0, DEL and C1); a tab is kept
// only when `keepTabs`, for the columns this program writes itself.
std::string printable(std::string_view text, bool keepTabs = false);

}  // namespace TerminalText
