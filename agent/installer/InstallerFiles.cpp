/*
 * Does the installer's file work, partly as root on paths that others named. Writes go through a
 * neighbouring partial file that is renamed at the end, while reads examine the opened descriptor,
 * so the file checked is the file read. Copying a bundle keeps its modes, so protectCopy has to
 * run after copyBundle. Failures leave as exceptions, which describe turns into text for a person.
 */
#include "installer/InstallerFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "base/Errors.hpp"

namespace installerFiles {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(int error) { throw std::system_error(error, std::generic_category()); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership: the destructor then finds -1 and closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

void writeAtomically(const fs::path& path, std::string_view bytes, mode_t mode,
                     std::optional<Owner> owner) {
  const fs::path partial = path.string() + ".partial";
  std::error_code ignored;
  // O_EXCL below refuses an existing name, so a leftover would make the open fail.
  fs::remove(partial, ignored);  // left over from a run that was killed halfway
  Fd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail(errno);
  try {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(fd.get(), data, left);
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes sets no errno and could repeat forever, so it counts as EIO.
      if (n <= 0) fail(n < 0 ? errno : EIO);
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    // The owner comes before the mode: chown can clear set-user-ID bits, and wider permissions
    // should apply only under the final owner.
    if (owner && ::fchown(fd.get(), owner->user, owner->group) != 0) fail(errno);
    if (::fchmod(fd.get(), mode) != 0) fail(errno);
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd.get()) != 0) fail(errno);
    if (::close(fd.release()) != 0) fail(errno);
    fs::rename(partial, path);
  } catch (...) {
    fs::remove(partial, ignored);
    throw;
  }
}

void makeFolders(const fs::path& path, mode_t mode) {
  std::vector<fs::path> missing;
  // Collects from the deepest folder up: with only /a present, /a/b/c yields /a/b/c and /a/b,
  // created in reverse below. A dangling link counts as present. The parent of / is / itself,
  // hence the break.
  for (fs::path p = path; !p.empty() && !fs::exists(fs::symlink_status(p)); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.root_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("mkdir", *it, std::error_code(errno, std::generic_category()));
    }
    if (::chmod(it->c_str(), mode) != 0) {
      throw fs::filesystem_error("chmod", *it, std::error_code(errno, std::generic_category()));
    }
  }
}

std::string readBounded(const fs::path& path, std::size_t limit) {
  // Root reads files whose names others chose: a link is not followed, and a fifo or device
  // must neither make the open wait for a writer nor be read at all.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    throw fs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    throw fs::filesystem_error("stat", path, std::error_code(errno, std::generic_category()));
  }
  if (!S_ISREG(status.st_mode)) {
    throw ShareError("Not a regular file: " + path.string());
  }
  if (static_cast<std::uintmax_t>(status.st_size) > limit) {
    throw fs::filesystem_error("read", path, std::error_code(EFBIG, std::generic_category()));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw fs::filesystem_error("read", path, std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    // The file can grow after fstat, so the limit is checked again: with 10000, a first read of
    // 8192 bytes leaves room for 1808 more.
    if (text.size() + static_cast<std::size_t>(n) > limit) {
      throw fs::filesystem_error("read", path, std::error_code(EFBIG, std::generic_category()));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void copyBundle(const fs::path& source, const fs::path& target) {
  fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void protectCopy(const fs::path& bundle) {
  constexpr auto othersWrite = fs::perms::group_write | fs::perms::others_write;
  fs::permissions(bundle, othersWrite, fs::perm_options::remove);
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
    // Changing permissions through a link would alter its target, perhaps outside the bundle. For
    // the rest, 0775 becomes 0755.
    if (!entry.is_symlink()) fs::permissions(entry.path(), othersWrite, fs::perm_options::remove);
  }
}

std::string userManagerOption(std::uint32_t user) {
  // User 1000 gives "--machine=1000@.host", where .host is the local system.
  return "--machine=" + std::to_string(user) + "@.host";
}

std::string describe(const std::exception& error) {
  if (const auto* share = dynamic_cast<const ShareError*>(&error)) return share->description();
  // filesystem_error derives from system_error, so it is tested first; otherwise the path would be
  // lost.
  if (const auto* file = dynamic_cast<const fs::filesystem_error*>(&error)) {
    std::string text = file->code().message();
    if (!file->path1().empty()) text += ": " + file->path1().string();
    return text;
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return system->code().message();
  }
  return error.what();
}

}  // namespace installerFiles
