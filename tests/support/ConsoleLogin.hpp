#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

// Puts process `pid` of this test's user in front of the screen as a daemon whose root folder
// is `root` sees it: logind's state there (seat0's active session "c1", a login-window session,
// so that a screen helper sees itself on the console however it asks) and the process's
// control groups in that session. Nothing of the machine's own login state is touched.
inline void putOnConsole(const std::filesystem::path& root, pid_t pid) {
  namespace fs = std::filesystem;
  const std::string uid = std::to_string(::getuid());
  fs::create_directories(root / "run/systemd/seats");
  fs::create_directories(root / "run/systemd/sessions");
  std::ofstream(root / "run/systemd/seats/seat0") << "ACTIVE=c1\nACTIVE_UID=" << uid << "\n";
  std::ofstream(root / "run/systemd/sessions/c1") << "UID=" << uid << "\nCLASS=greeter\n";
  const fs::path process = root / "proc" / std::to_string(pid);
  fs::create_directories(process);
  std::ofstream(process / "cgroup") << "0::/user.slice/user-" << uid << ".slice/session-c1.scope\n";
}
