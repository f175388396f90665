#pragma once

#include <optional>
#include <string>
#include <string_view>

// The computer's display name as the desktop's settings set it: PRETTY_HOSTNAME in
// /etc/machine-info, a file of shell-style KEY=value lines. Pure; any thread.
namespace ui {

// The value of PRETTY_HOSTNAME in `contents` (the last assignment wins), with its quoting
// undone as the shell would: single quotes keep everything, double quotes and bare words
// take backslash escapes. None when it is missing or empty.
std::optional<std::string> prettyHostname(std::string_view contents);

}  // namespace ui
