#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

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

// The process that connected at the other end of a Unix-domain socket, as the kernel recorded
// it at connect time: its user ID (which nothing the process does afterwards can change) and a
// pidfd that stays bound to that very process. Running our executable proves nothing about who
// runs it (anyone may start it, with LD_PRELOAD code of their own inside); the user ID and the
// login session of the process are what say whose it is. A lookup by the process ID is about
// this process when `alive` holds after it: a reused process ID needs the process gone first.
// Move-only; owns the pidfd.
class Peer {
 public:
  // None when the descriptor is not a connected Unix-domain socket or the process that
  // connected is already gone.
  static std::optional<Peer> of(int fd);

  Peer(Peer&& other) noexcept;
  Peer& operator=(Peer&& other) noexcept;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();

  uid_t uid() const { return uid_; }
  pid_t pid() const { return pid_; }
  // Whether the process that connected still exists (and so still owns its process ID).
  bool alive() const;

 private:
  Peer(uid_t uid, pid_t pid, int pidfd) : uid_(uid), pid_(pid), pidfd_(pidfd) {}

  uid_t uid_;
  pid_t pid_;
  int pidfd_;
};

}  // namespace peerCheck
