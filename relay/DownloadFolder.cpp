/*
 * Picks the newest package in a folder and opens files there by name. Both paths pass names
 * through plainName and then check the type of the file itself. Nothing is kept between calls, so
 * a file that agentPackage named may be gone when open runs, which then returns -1.
 */
#include "DownloadFolder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

constexpr std::string_view kPackagePrefix = "quillmarch-agent";
constexpr std::string_view kPackageSuffix = ".deb";

}  // namespace

bool DownloadFolder::plainName(std::string_view name) {
  // Refusing a leading dot rules out "." and ".."; with no slash among the allowed characters, a
  // name cannot lead out of the folder.
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '+' || c == '~' ||
                         c == '-';
    if (!allowed) return false;
  }
  return true;
}

int DownloadFolder::open(std::string_view name) const {
  if (!plainName(name)) return -1;
  const int dir = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  // Not following a link, and not blocking on a FIFO: only a regular file is kept.
  const int fd = ::openat(dir, std::string(name).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) return -1;
  struct stat info {};
  // Checks the open descriptor, not the name, so the answer holds for the very file returned even
  // if the name is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> DownloadFolder::agentPackage() const {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path_.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::optional<std::string> newest;
  timespec newestTime{};
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!plainName(name) || !name.starts_with(kPackagePrefix) || !name.ends_with(kPackageSuffix)) {
      continue;
    }
    struct stat info {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    const timespec t = info.st_mtim;
    // Compares seconds, then nanoseconds, then names, so the result doesn't depend on the order
    // readdir gives. Names compare byte by byte: at equal times "quillmarch-agent_1.9.deb" wins
    // over "quillmarch-agent_1.10.deb".
    if (!newest || t.tv_sec > newestTime.tv_sec ||
        (t.tv_sec == newestTime.tv_sec && t.tv_nsec > newestTime.tv_nsec) ||
        (t.tv_sec == newestTime.tv_sec && t.tv_nsec == newestTime.tv_nsec && name > *newest)) {
      newest = std::string(name);
      newestTime = t;
    }
  }
  return newest;
}
