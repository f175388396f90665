#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Who sits in front of the screen, from what logind records: which login session a process
// belongs to, and whether that session is the one shown on the console's seat. The daemon
// decides with it which screen helper may see the screen (nothing here asks the process
// itself), and a screen helper answers with it whether it is on the console. Blocking but brief
// (small file reads); any thread.
namespace loginSession {

// The login session of a process of user `uid`, from its control groups (the text of
// /proc/PID/cgroup, which only root and logind can change). A process in the session's scope
// ("/user.slice/user-<uid>.slice/session-<id>.scope") belongs to that session; a process of the
// user's own service manager ("/user.slice/user-<uid>.slice/user@<uid>.service/…", where a
// screen helper started as a user unit runs) stands for the user's display session, which
// logind records as DISPLAY in `runtime`/users/<uid>. None for anything else, for another
// user's slice, and for a group deeper down that merely carries such a name.
std::optional<std::string> ofProcess(std::string_view controlGroups, std::uint32_t uid,
                                     const std::filesystem::path& runtime);

// Whether `session` is a graphical session in front of the screen and belongs to user `uid`,
// as logind's state under `runtime` (normally /run/systemd) says: the active session of seat0,
// its own record naming that seat and that user, of any type ("x11", "wayland", or "tty" for
// startx run from a text login), and of class "user" or "greeter" (the display manager's login
// window, run as its own user).
bool isOnConsole(const std::filesystem::path& runtime, const std::string& session,
                 std::uint32_t uid);

// Whether `session` is a display manager's login window (logind's class "greeter").
bool isLoginWindow(const std::filesystem::path& runtime, const std::string& session);

// The text of /proc/PID/cgroup under `proc` (normally /proc), at most 64 KiB; empty when it
// cannot be read.
std::string controlGroupsOf(const std::filesystem::path& proc, long pid);

}  // namespace loginSession
