#pragma once

#include <optional>

// Whether this process's login session is the one shown on its seat, as logind records it.
// A screen helper started by the user's service manager is not inside the login session
// itself; it then stands for the user's graphical session. None when logind knows no session
// for this process or its user (no logind, or a process outside any login): the caller falls
// back to asking who owns the console. Any thread.
namespace ConsoleSession {
std::optional<bool> onConsole();
}
