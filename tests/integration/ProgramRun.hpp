#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// A program the test starts itself and talks to as a script would: its standard input is a
// pipe the test writes to, its standard output is read line by line with a deadline, and its
// standard error is kept in a file to compare sentences with. Stopped with SIGTERM when it
// goes away, if it has not ended by then.
class ProgramRun {
 public:
  ProgramRun(std::vector<std::string> args, const std::string& errorFile) : errorFile_(errorFile) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~ProgramRun() {
    closeInput();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // A program that has just ended leaves a pipe without a reader: the write then fails with
  // EPIPE, which must not end the test through SIGPIPE.
  void write(const std::string& text) {
    ::signal(SIGPIPE, SIG_IGN);
    if (input_ >= 0 && ::write(input_, text.data(), text.size()) < 0) closeInput();
  }
  void closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  // The next line of standard output, or none when none came within `limit` or it ended.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        lines_.push_back(text);
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || output_ < 0) return std::nullopt;
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(output_, chunk, sizeof chunk);
      if (n <= 0) {
        close(output_);
        output_ = -1;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next line starting with `prefix`, skipping others, within `limit`.
  std::optional<std::string> lineStarting(const std::string& prefix,
                                          std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      const auto text = line(left);
      if (!text) return std::nullopt;
      if (text->rfind(prefix, 0) == 0) return text->substr(prefix.size());
    }
    return std::nullopt;
  }

  // The exit status once it ended within `limit`, or none.
  std::optional<int> exitStatus(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status_;
  }

  std::string errors() const {
    std::ifstream in(errorFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  std::string errorFile_, buffer_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

// Runs a program to its end (or kills it after `limit`) with `input` on its standard input.
struct Finished {
  std::vector<std::string> lines;
  std::string errors;
  std::optional<int> status;
};
inline Finished runProgram(std::vector<std::string> args, const std::string& errorFile,
                           const std::string& input = "",
                           std::chrono::seconds limit = std::chrono::seconds(90)) {
  ProgramRun run(std::move(args), errorFile);
  run.write(input);
  run.closeInput();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    run.line(std::chrono::milliseconds(200));
    if (const auto status = run.exitStatus(std::chrono::seconds(0))) {
      while (run.line(std::chrono::milliseconds(200))) {
      }
      return {run.lines(), run.errors(), status};
    }
  }
  return {run.lines(), run.errors(), run.exitStatus(std::chrono::seconds(0))};
}
