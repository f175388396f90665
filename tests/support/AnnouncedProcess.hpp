#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

extern char** environ;

// A server the test starts itself that tells where it can be reached by writing one line to
// a descriptor named on its command line (an X server's -displayfd, dbus-daemon's
// --print-address). The line is read once the server is ready; the server is stopped with
// SIGTERM when this goes away. Its standard error is discarded.
class AnnouncedProcess {
 public:
  // `command` builds the argument list given the number of the descriptor to write to; its
  // first argument is looked up on PATH.
  explicit AnnouncedProcess(const std::function<std::vector<std::string>(int fd)>& command) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> args = command(fds[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line_ += c;
    close(fds[0]);
  }

  ~AnnouncedProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  AnnouncedProcess(const AnnouncedProcess&) = delete;
  AnnouncedProcess& operator=(const AnnouncedProcess&) = delete;

  // What the server wrote, without the line feed; empty when it did not start.
  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};
