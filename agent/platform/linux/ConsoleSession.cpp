#include "platform/linux/ConsoleSession.hpp"

#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct Freed {
  void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, Freed>;

}  // namespace

namespace ConsoleSession {

std::optional<bool> onConsole() {
  char* raw = nullptr;
  if (sd_pid_get_session(0, &raw) < 0 && sd_uid_get_display(::getuid(), &raw) < 0) {
    return std::nullopt;
  }
  const Text session(raw);
  char* seatRaw = nullptr;
  // A session without a seat (a remote login) is never on a console.
  if (sd_session_get_seat(session.get(), &seatRaw) < 0) return false;
  const Text seat(seatRaw);
  char* activeRaw = nullptr;
  if (sd_seat_get_active(seat.get(), &activeRaw, nullptr) < 0) return false;
  const Text active(activeRaw);
  return std::string(active.get()) == session.get();
}

}  // namespace ConsoleSession
