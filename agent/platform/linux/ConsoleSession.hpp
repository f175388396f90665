#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

// Whether this process's login session is the one shown on its seat, as logind records it under
// `runtime` (normally /run/systemd): the same finding the daemon makes about the process, so
// that the two agree (a Wayland session counts as an X11 one does; a login window too). A
// screen helper started by its user's service manager is not inside the login session itself;
// it then stands for the user's display session. None when logind knows no session for the
// process (no logind, or a process outside any login): the caller falls back to asking who owns
// the console. Blocking but brief (small file reads); any thread.
namespace ConsoleSession {

// For a process of user `uid` whose control groups (the text of /proc/PID/cgroup) are
// `controlGroups`.
std::optional<bool> onConsole(const std::filesystem::path& runtime, std::string_view controlGroups,
                              std::uint32_t uid);

// For this process, its control groups read under `proc` (normally /proc).
std::optional<bool> onConsole(const std::filesystem::path& runtime,
                              const std::filesystem::path& proc);

}  // namespace ConsoleSession
