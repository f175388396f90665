#pragma once

#include <filesystem>

// Who is on the other end of an accepted local connection. The daemon runs as root and the
// socket file is open to every local user, so only a screen helper, that is this very program,
// may talk to it. Blocking but brief (/proc reads); any thread.
namespace peerCheck {

// The socket option that hands out a pidfd of the peer (Linux 6.5). Older kernels answer
// ENOPROTOOPT and the check falls back to the peer's process ID.
inline constexpr int kPeerPidfdOption = 77;

// Whether the process at the other end of the connected Unix-domain socket `fd` runs the same
// executable as `ownExecutable` (both paths resolved). False for every failure: no peer process,
// a process ID below 1, an executable that cannot be read or resolved, a process that is gone.
bool isOurProgram(int fd, const std::filesystem::path& ownExecutable);

// The same, against this process's own executable.
bool isOurProgram(int fd);

}  // namespace peerCheck
