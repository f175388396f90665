/*
 * Turns a request path into an open file under the web folder. The whole path is split and judged
 * as text first, down to the type of its last name, and the disk is touched only once that has
 * passed. Then the folders are walked one descriptor at a time, each opened relative to the one
 * before, and the size reported comes from the opened file itself.
 */
#include "WebFolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>
#include <vector>

#include "DownloadFolder.hpp"

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
}};

// Closes a descriptor when it goes out of scope, unless released.
struct Descriptor {
  // Owned while 0 or above; -1 means there is nothing to close.
  int fd;
  explicit Descriptor(int d) : fd(d) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

std::string_view WebFolder::contentType(std::string_view name) {
  for (const auto& [extension, type] : kTypes) {
    // The name must be longer than the extension, so a file called just ".js" has no type.
    if (name.size() > extension.size() && name.ends_with(extension)) return type;
  }
  return {};
}

std::optional<WebFolder::File> WebFolder::open(std::string_view requestPath) const {
  if (requestPath.empty() || requestPath.front() != '/') return std::nullopt;
  std::string_view rest = requestPath.substr(1);
  if (rest.empty()) rest = "index.html";
  std::vector<std::string> parts;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Eight components pass and a ninth is refused, which also bounds the descriptors opened
    // below.
    if (!DownloadFolder::plainName(part) || parts.size() >= kMaxDepth) return std::nullopt;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  const std::string_view type = contentType(parts.back());
  if (type.empty()) return std::nullopt;

  Descriptor folder(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // Each folder on the way is opened without following a link, so a link cannot lead out.
    Descriptor inner(
        ::openat(folder.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.fd < 0) return std::nullopt;
    // After the swap `inner` holds the parent folder and closes it at the end of this round, so
    // one folder stays open between rounds.
    std::swap(folder.fd, inner.fd);
  }
  // Not following a link, and not blocking on a FIFO: only a regular file is kept.
  Descriptor file(::openat(folder.fd, parts.back().c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > kMaxFileSize) {
    return std::nullopt;
  }
  // Released, or the destructor would close the descriptor the caller is about to read.
  return File{file.release(), std::string(type), static_cast<std::uint64_t>(info.st_size)};
}
