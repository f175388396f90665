/*
 * Takes a logind inhibitor lock over a bus connection that lasts only for the call, and keeps a
 * duplicate of the returned descriptor, so the lock stands until the destructor closes it.
 */
#include "platform/linux/SessionAwake.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace {

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

std::unique_ptr<sd_bus, BusUnref> connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (address.empty()) {
    if (sd_bus_open_system(&bus) < 0) return nullptr;
    return std::unique_ptr<sd_bus, BusUnref>(bus);
  }
  if (sd_bus_new(&bus) < 0) return nullptr;
  std::unique_ptr<sd_bus, BusUnref> owned(bus);
  // The address and the client flag must be set before the start; being a bus client makes sd-bus
  // send the Hello a message bus expects first. `owned` already holds the bus, so a failure here
  // releases it.
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    return nullptr;
  }
  return owned;
}

}  // namespace

std::unique_ptr<SessionAwake> SessionAwake::acquire(const platform::LogLine& log,
                                                    const std::string& address) {
  auto bus = connect(address);
  // Without a bus nothing is logged; only a failed call is.
  if (!bus) return nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int called =
      sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                         "sleep:idle", "Quillmarch Agent", "A remote session is running.", "block");
  // Declared after `bus`, so the message is released before its connection; if the call failed,
  // `reply` is still null and nothing is released.
  std::unique_ptr<sd_bus_message, MessageUnref> owned(reply);
  if (called < 0) {
    log(std::string("Session keep-awake unavailable (") +
        (error.message ? error.message : "no logind") + ").");
    sd_bus_error_free(&error);
    return nullptr;
  }
  int fd = -1;
  if (sd_bus_message_read(reply, "h", &fd) < 0 || fd < 0) return nullptr;
  // The descriptor belongs to the message; keep a copy of our own.
  const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) return nullptr;
  return std::unique_ptr<SessionAwake>(new SessionAwake(kept));
}

SessionAwake::~SessionAwake() { ::close(fd_); }
