// The user side of the administrator-run actions: the password prompt (polkit's pkexec) and
// the request and result files the install hands to the root side.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "installer/InstallerFiles.hpp"
#include "installer/MacInstaller.hpp"

extern char** environ;

namespace MacInstaller {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRefused =
    "The administrator password prompt couldn't be shown, or this account isn't allowed to install.";
constexpr const char* kStopped = "The installer stopped.";
constexpr const char* kNoPrompt =
    "This computer has no administrator password prompt (polkit's pkexec isn't installed), so "
    "nothing can be run as administrator.";
// What a failing command may say on standard error before the rest is dropped: a sentence or
// two is expected, and the prompt must not hold an unbounded amount.
constexpr std::size_t kErrorLimit = 64 * 1024;

// Owns one file descriptor; closes it unless released.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Reads the pipe to its end, keeping at most kErrorLimit bytes; draining the rest keeps the
// command from blocking on a full pipe.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = kErrorLimit - text.size();
    text.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
  return text;
}

// A folder only this user can enter (mkdtemp creates it 0700), removed with its content when
// the install attempt ends, whatever its outcome.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::string pattern = (fs::temp_directory_path() / "Quillmarch-Agent-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category());
    }
    path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::optional<std::string> readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::string upperCaseUuid() {
  std::string text = boost::uuids::to_string(boost::uuids::random_generator()());
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

constexpr const char* kNoTrustedCopy =
    "There is no copy of Quillmarch Agent here that only an administrator can change, so none "
    "can be run as administrator. Install the quillmarch-agent package first.";

// Whether `path` is what it should be, owned by root and writable by nobody else.
bool onlyRootCanChange(const fs::path& path, bool folder) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return false;
  const bool kind = folder ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
  return kind && status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The update and the removal report their failures only on standard error, which the prompt
// returns as its failure message.
std::optional<std::string> runMaintenance(const fs::path& executable, const char* option) {
  const auto program = trustedExecutable(configuredRoot(), executable);
  if (!program) return kNoTrustedCopy;
  std::vector<std::string> arguments{program->string(), option};
  if (std::string_view(option) == "--update-installed") {
    arguments.insert(arguments.end(), {"--source", bundleOf(executable).string()});
  }
  const Elevated outcome = runAsAdministrator(arguments);
  switch (outcome.outcome) {
    case Elevated::Outcome::done:
      return std::nullopt;
    case Elevated::Outcome::cancelled:
      return "The administrator password prompt was cancelled.";
    case Elevated::Outcome::failed:
      break;
  }
  return outcome.message;
}

}  // namespace

fs::path executablePath() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : path;
}

fs::path bundleOf(const fs::path& executable) { return executable.parent_path(); }

bool trustedByRoot(const fs::path& from, const fs::path& executable) {
  if (!from.is_absolute() || !onlyRootCanChange(from, true)) return false;
  const fs::path relative = executable.lexically_relative(from);
  if (relative.empty() || *relative.begin() == "..") return false;
  fs::path at = from;
  for (const fs::path& part : relative) {
    at /= part;
    if (!onlyRootCanChange(at, at != executable)) return false;
  }
  return true;
}

std::optional<fs::path> trustedExecutable(const fs::path& root, const fs::path& own) {
  for (const std::string_view fixed : {kInstalledExecutable, kPackagedExecutable}) {
    const fs::path candidate = root / fs::path(fixed).relative_path();
    if (trustedByRoot(root, candidate)) return candidate;
  }
  // A build of a developer's own, when only root can change it either.
  if (!own.empty() && trustedByRoot("/", own)) return own;
  return std::nullopt;
}

Elevated runAsAdministrator(const std::vector<std::string>& arguments, std::stop_token cancel) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Elevated::failed(kStopped);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  SpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, 1, "/dev/null", O_WRONLY, 0);
  // dup2 leaves the copy on descriptor 2 open across exec; both pipe ends themselves close.
  posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.get(), 2);

  std::vector<std::string> all{"pkexec"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int started = ::posix_spawnp(&pid, "pkexec", &spawn.actions, nullptr, argv.data(), environ);
  writeEnd.reset();
  if (started != 0) {
    const char* path = std::getenv("PATH");
    log("the administrator password prompt couldn't be started: pkexec: " +
        std::string(std::strerror(started)) + " (PATH=" + (path ? path : "") + ")");
    return Elevated::failed(started == ENOENT ? kNoPrompt : kRefused);
  }

  std::string errorText;
  bool cancelRequested = false;
  {
    // pkexec runs as this user until the password has been given, so until then the signal
    // ends the prompt and nothing runs as root. Once it has become root the signal is refused,
    // and the command's outcome is waited for and reported as usual.
    std::stop_callback onCancel(cancel, [pid, &cancelRequested] {
      cancelRequested = true;
      ::kill(pid, SIGTERM);
    });
    errorText = trimmed(readAll(readEnd.get()));
    // The child is waited for without being reaped while the callback can still signal it, so
    // its process ID cannot have gone to another process by then.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Elevated::failed(errorText.empty() ? kStopped : errorText);
  }
  if (cancelRequested && WIFSIGNALED(status)) return Elevated::cancelled();
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case 0:
        return Elevated::done();
      case 126:
        return Elevated::cancelled();
      case 127:
        return Elevated::failed(kRefused);
      default:
        break;
    }
  }
  return Elevated::failed(errorText.empty() ? kStopped : errorText);
}

std::optional<std::string> installElevated(const InstalledAgentConfig& config,
                                           std::stop_token cancel, const fs::path& executable) {
  const auto program = trustedExecutable(configuredRoot(), executable);
  if (!program) return kNoTrustedCopy;
  std::optional<PrivateFolder> folder;
  fs::path request;
  try {
    folder.emplace();
    request = folder->path() / ("Quillmarch-Agent-install-" + upperCaseUuid() + ".json");
    installerFiles::writeAtomically(request, config.encoded(), 0600);
  } catch (const std::system_error& e) {
    return "The install details couldn't be written: " + e.code().message();
  } catch (const std::exception& e) {
    return std::string("The install details couldn't be written: ") + e.what();
  }
  const fs::path result = request.string() + ".result";

  const Elevated outcome =
      runAsAdministrator({program->string(), "--install-from", request.string(), "--source",
                          bundleOf(executable).string()},
                         cancel);
  std::optional<std::string> message;
  switch (outcome.outcome) {
    case Elevated::Outcome::done:
      break;
    case Elevated::Outcome::cancelled:
      message = "The administrator password prompt was cancelled, so nothing was installed.";
      break;
    case Elevated::Outcome::failed:
      message = readText(result).value_or(outcome.message);
      break;
  }
  // The folder's destructor removes it; the two files are named here so that a folder that
  // cannot be removed as a whole still loses them.
  std::error_code ignored;
  fs::remove(request, ignored);
  fs::remove(result, ignored);
  return message;
}

std::optional<std::string> updateElevated(const fs::path& executable) {
  return runMaintenance(executable, "--update-installed");
}

std::optional<std::string> uninstallElevated(const fs::path& executable) {
  return runMaintenance(executable, "--uninstall");
}

}  // namespace MacInstaller
