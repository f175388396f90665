/*
 * Keeps one short token in a private file between runs. PortalSession reads it before asking the
 * portal for devices and writes back the token the Start response carries. Both directions pass
 * the same character and length check, so what write accepts, read can return. No state is held in
 * memory, and failures come back as an empty string or false, not as exceptions.
 */
#include "platform/linux/wayland/PortalGrant.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace wayland::PortalGrant {

namespace {

// Portals hand out UUIDs; anything much longer or with other characters is not a grant.
constexpr std::size_t kMaxGrant = 256;

bool plausible(const std::string& grant) {
  if (grant.empty() || grant.size() > kMaxGrant) return false;
  for (const char c : grant) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string folderOf(const std::string& file) {
  const auto slash = file.rfind('/');
  return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

}  // namespace

// A relative value counts as unset, so the result is either an absolute path or empty.
std::string defaultFile() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/quillmarch-agent/portal-grant";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') {
    return std::string(home) + "/.local/state/quillmarch-agent/portal-grant";
  }
  return {};
}

std::string read(const std::string& file) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string grant;
  // Only a regular file of ours that nobody else may read or write counts.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
      (st.st_mode & 077) == 0 && st.st_size <= static_cast<off_t>(kMaxGrant + 1)) {
    // Room for 256 characters, the newline and one byte more.
    char buffer[kMaxGrant + 2];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) grant.assign(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  while (!grant.empty() && grant.back() == '\n') grant.pop_back();
  return plausible(grant) ? grant : std::string();
}

bool write(const std::string& file, const std::string& grant) {
  if (file.empty() || !plausible(grant)) return false;
  // The folders up to ours, private where we make them.
  const std::string folder = folderOf(file);
  // Creates each level in turn: "/a/b" gives "/a", then "/a/b". An existing folder keeps its mode.
  for (std::size_t at = 1; at != std::string::npos;) {
    at = folder.find('/', at + 1);
    const std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // In the same folder, so the rename stays on one file system and replaces the old grant in one
  // step.
  const std::string temporary = file + ".new";
  ::unlink(temporary.c_str());
  // O_EXCL refuses an existing file, hence the unlink of any leftover first.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = grant + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace wayland::PortalGrant
