/*
 * Provides the agent's log, a process runner that waits for its child, and a lookup of the console
 * user in logind's state files. The log settings are the only state the functions share; a mutex
 * covers them, and each log call works on its own copy. System failures surface as a dropped log
 * line, -1 or an empty result.
 */
#include "installer/MacInstaller.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "unattended/InstalledAgentConfig.hpp"

extern char** environ;

namespace MacInstaller {
namespace {

std::mutex settingsLock;
// Callers must hold settingsLock for as long as they use the reference.
LogSettings& settings() {
  static LogSettings s;
  return s;
}

void writeFileLine(const std::filesystem::path& path, const std::string& line) {
  // O_APPEND puts every line whole at the current end, whoever else writes the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    // A file of exactly 1000000 bytes is kept, so one more line can carry it past the limit; the
    // next call then empties it.
    if (end > static_cast<off_t>(kLogLimit)) {
      if (::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return;
      }
    }
  } else {
    // O_EXCL ensures that the mode below is set only on a file created here.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ::fchmod(fd, 0644);  // whatever the umask
  }
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// KEY=value lines of a logind state file.
std::optional<std::string> stateValue(const std::filesystem::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The appended "=" keeps the key ACTIVE from matching an ACTIVE_UID line.
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

void configureLog(LogSettings s) {
  std::lock_guard guard(settingsLock);
  settings() = std::move(s);
}

void log(const std::string& line) {
  LogSettings s;
  {
    // Copying lets the lock go before the echo runs, so an echo that calls configureLog cannot
    // deadlock.
    std::lock_guard guard(settingsLock);
    s = settings();
  }
  if (s.systemLog) {
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog("net.quillmarch.agent", LOG_PID, LOG_USER); });
    ::syslog(LOG_NOTICE, "%s", line.c_str());
  }
  if (s.echo) s.echo(line);
  const bool root = s.isRoot ? s.isRoot() : ::getuid() == 0;
  if (!root) return;
  try {
    // Joined as it stands, an absolute kLogPath would replace s.root.
    writeFileLine(s.root / std::filesystem::path(kLogPath).relative_path(),
                  internetDate::format(s.now()) + "  " + line + "\n");
  } catch (...) {
  }
}

int run(const std::string& path, const std::vector<std::string>& arguments) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> all{path};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, which must stay unchanged until the spawn returns.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by signal 9 gives 137, as a shell reports it.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::optional<std::uint32_t> consoleUser(const std::filesystem::path& runtime) {
  const auto session = stateValue(runtime / "seats" / "seat0", "ACTIVE");
  const auto uid = stateValue(runtime / "seats" / "seat0", "ACTIVE_UID");
  if (!session || !uid || session->empty()) return std::nullopt;
  // The login screen owns the console: nobody is logged in there.
  if (stateValue(runtime / "sessions" / *session, "CLASS") == "greeter") return std::nullopt;
  try {
    const unsigned long id = std::stoul(*uid);
    // The range check must precede the cast, which would turn 4294967296 into 0, root's ID.
    if (id == 0 || id > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(id);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace MacInstaller
