#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

// A child process the test starts itself (never anything it did not start), with its
// standard output readable line by line. The first argument is looked up on PATH.
struct Process {
  pid_t pid = -1;
  FILE* out = nullptr;

  explicit Process(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out = fdopen(fds[0], "r");
  }

  std::string line() {
    char buffer[256];
    if (!out || !std::fgets(buffer, sizeof buffer, out)) return {};
    std::string s(buffer);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  int stop() {
    int status = -1;
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, &status, 0);
      pid = -1;
    }
    return status;
  }

  ~Process() {
    stop();
    if (out) fclose(out);
  }
};

// Runs a command to its end and returns its standard output and exit status.
inline std::pair<std::string, int> runToEnd(std::vector<std::string> args) {
  Process process(std::move(args));
  std::string out;
  char buffer[4096];
  std::size_t n;
  while (process.out && (n = std::fread(buffer, 1, sizeof buffer, process.out)) > 0) {
    out.append(buffer, n);
  }
  int status = -1;
  if (process.pid > 0) waitpid(process.pid, &status, 0);
  process.pid = -1;
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}
