#include "daemon/PeerCheck.hpp"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace peerCheck {
namespace {

#ifdef SO_PEERPIDFD
static_assert(SO_PEERPIDFD == kPeerPidfdOption);
#endif

// Closes the pidfd the kernel handed out, on every way out of the check.
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int fd) : fd_(fd) {}
  ~OwnedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The process ID a pidfd refers to, from its "Pid:" line; -1 or 0 when the process is gone or
// lives in another PID namespace.
std::optional<long> pidOfPidfd(int pidfd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("Pid:", 0) != 0) continue;
    try {
      return std::stol(line.substr(4));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The executable path the kernel records for a process, unresolved.
std::optional<fs::path> executableOf(long pid) {
  if (pid < 1) return std::nullopt;
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

// The peer's executable through a pidfd. A bare process ID can be reused by another program
// between the connection and the lookup; the pidfd stays bound to the process that connected,
// and its being alive after the lookup proves that the ID still named that process during it.
// Nothing when the kernel does not know the option (`unsupported` set) or anything fails.
std::optional<fs::path> executableThroughPidfd(int fd, bool& unsupported) {
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, kPeerPidfdOption, &pidfd, &length) != 0) {
    unsupported = errno == ENOPROTOOPT;
    return std::nullopt;
  }
  const OwnedDescriptor owned(pidfd);
  if (length != sizeof pidfd || pidfd < 0) return std::nullopt;
  const std::optional<long> pid = pidOfPidfd(owned.get());
  if (!pid) return std::nullopt;
  std::optional<fs::path> executable = executableOf(*pid);
  if (!executable) return std::nullopt;
  if (::syscall(SYS_pidfd_send_signal, owned.get(), 0, nullptr, 0) != 0) return std::nullopt;
  return executable;
}

// The peer's executable through the process ID the kernel recorded when it connected.
std::optional<fs::path> executableThroughCredentials(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return std::nullopt;
  }
  return executableOf(credentials.pid);
}

}  // namespace

bool isOurProgram(int fd, const fs::path& ownExecutable) {
  bool unsupported = false;
  std::optional<fs::path> peer = executableThroughPidfd(fd, unsupported);
  if (!peer && unsupported) peer = executableThroughCredentials(fd);
  if (!peer) return false;
  std::error_code ec;
  const fs::path resolvedPeer = fs::canonical(*peer, ec);
  if (ec) return false;
  const fs::path resolvedOwn = fs::canonical(ownExecutable, ec);
  if (ec) return false;
  return resolvedPeer == resolvedOwn;
}

bool isOurProgram(int fd) { return isOurProgram(fd, "/proc/self/exe"); }

std::optional<Peer> Peer::of(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials || credentials.pid < 1) {
    return std::nullopt;
  }
  int pidfd = -1;
  length = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, kPeerPidfdOption, &pidfd, &length) != 0) {
    if (errno != ENOPROTOOPT) return std::nullopt;
    // An older kernel: a pidfd opened by the process ID, which the liveness check of the
    // lookups then holds to (the ID may already name another process here, as with the
    // executable check).
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, credentials.pid, 0));
    if (pidfd < 0 && errno != ENOSYS) return std::nullopt;
  } else if (length != sizeof pidfd || pidfd < 0) {
    return std::nullopt;
  }
  Peer peer(credentials.uid, credentials.pid, pidfd);
  if (!peer.alive()) return std::nullopt;
  return peer;
}

Peer::Peer(Peer&& other) noexcept : uid_(other.uid_), pid_(other.pid_), pidfd_(other.pidfd_) {
  other.pidfd_ = -1;
}

Peer& Peer::operator=(Peer&& other) noexcept {
  if (this == &other) return *this;
  if (pidfd_ >= 0) ::close(pidfd_);
  uid_ = other.uid_;
  pid_ = other.pid_;
  pidfd_ = other.pidfd_;
  other.pidfd_ = -1;
  return *this;
}

Peer::~Peer() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Peer::alive() const {
  // Signal 0 only asks whether the process is there; EPERM still means it is.
  const long sent =
      pidfd_ >= 0 ? ::syscall(SYS_pidfd_send_signal, pidfd_, 0, nullptr, 0) : ::kill(pid_, 0);
  return sent == 0 || errno == EPERM;
}

}  // namespace peerCheck
