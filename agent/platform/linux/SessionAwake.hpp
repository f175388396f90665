#pragma once

#include <memory>
#include <string>

#include "platform/Log.hpp"

// Keeps the computer from sleeping or going idle while a remote session runs: a logind
// "sleep:idle" block inhibitor, held as the file descriptor logind hands out and released by
// closing it. Made by the session's owner when the session starts and dropped when it ends.
// Without logind (no system bus, or a refusal) the session simply goes unprotected: waking
// is a courtesy, never a reason to refuse a session.
class SessionAwake {
 public:
  // Asks logind on the system bus, or on the bus at `address` when one is given (tests run
  // their own). None when there is no inhibitor to hold; a refusal is written to `log`.
  static std::unique_ptr<SessionAwake> acquire(const platform::LogLine& log,
                                               const std::string& address = {});

  ~SessionAwake();
  SessionAwake(const SessionAwake&) = delete;
  SessionAwake& operator=(const SessionAwake&) = delete;

 private:
  explicit SessionAwake(int fd) : fd_(fd) {}
  int fd_;
};
