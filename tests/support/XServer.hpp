#pragma once

#include <string>
#include <vector>

#include "AnnouncedProcess.hpp"

// A private X server the test starts itself: Xvfb, or Xtigervnc where the test needs RandR
// mode switching. `-displayfd` lets the server pick a free display number and tell it, so
// tests never collide. Nothing listens on TCP (Xtigervnc's VNC port is switched off).
class XServer {
 public:
  enum class Kind { xvfb, tigervnc };

  explicit XServer(Kind kind = Kind::xvfb, const std::string& geometry = "640x480")
      : process_([&](int fd) { return command(kind, geometry, fd); }) {
    if (!process_.line().empty()) name_ = ":" + process_.line();
  }

  // ":N", or empty when the server did not start.
  const std::string& name() const { return name_; }

 private:
  static std::vector<std::string> command(Kind kind, const std::string& geometry, int fd) {
    if (kind == Kind::xvfb) {
      return {"Xvfb",      "-displayfd", std::to_string(fd), "-screen", "0", geometry + "x24",
              "-nolisten", "tcp",        "-noreset"};
    }
    return {"Xtigervnc",      "-displayfd", std::to_string(fd), "-geometry", geometry,
            "-depth",         "24",         "-rfbport",         "-1",        "-localhost",
            "-SecurityTypes", "None",       "-nolisten",        "tcp"};
  }

  AnnouncedProcess process_;
  std::string name_;
};
