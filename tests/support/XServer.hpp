#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

// A private X server the test starts itself: Xvfb, or Xtigervnc where the test needs RandR
// mode switching. `-displayfd` lets the server pick a free display number and tell it, so
// tests never collide. Nothing listens on TCP (Xtigervnc's VNC port is switched off).
class XServer {
 public:
  enum class Kind { xvfb, tigervnc };

  explicit XServer(Kind kind = Kind::xvfb, std::string geometry = "640x480") {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> args;
    if (kind == Kind::xvfb) {
      args = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
              "-screen",   "0",          geometry + "x24",
              "-nolisten", "tcp",        "-noreset"};
    } else {
      args = {"Xtigervnc",
              "-displayfd",
              std::to_string(fds[1]),
              "-geometry",
              geometry,
              "-depth",
              "24",
              "-rfbport",
              "-1",
              "-localhost",
              "-SecurityTypes",
              "None",
              "-nolisten",
              "tcp"};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    // The server writes its display number once it accepts connections.
    std::string number;
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }

  ~XServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};
