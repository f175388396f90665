#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

// logind's state under `runtime` (a daemon's view of /run/systemd): session "c1" of this test's
// user is the active one of seat0. It is a login-window session, so that a screen helper of
// this user sees itself on the console however it asks.
inline void writeConsoleState(const std::filesystem::path& runtime) {
  namespace fs = std::filesystem;
  const std::string uid = std::to_string(::getuid());
  fs::create_directories(runtime / "seats");
  fs::create_directories(runtime / "sessions");
  std::ofstream(runtime / "seats/seat0") << "ACTIVE=c1\nACTIVE_UID=" << uid << "\n";
  std::ofstream(runtime / "sessions/c1")
      << "UID=" << uid << "\nSEAT=seat0\nTYPE=wayland\nCLASS=greeter\n";
}

// The control groups (a /proc/PID/cgroup text) of a process in that session.
inline std::string consoleControlGroups() {
  return "0::/user.slice/user-" + std::to_string(::getuid()) + ".slice/session-c1.scope\n";
}

// Puts process `pid` of this test's user in front of the screen as a daemon whose root folder
// is `root` sees it: the state above under the root, and the process's control groups in its
// proc folder. Nothing of the machine's own login state is touched.
inline void putOnConsole(const std::filesystem::path& root, pid_t pid) {
  writeConsoleState(root / "run/systemd");
  const std::filesystem::path process = root / "proc" / std::to_string(pid);
  std::filesystem::create_directories(process);
  std::ofstream(process / "cgroup") << consoleControlGroups();
}
