/*
 * Runs sd-bus on one connection that callers and a dispatch thread share under a recursive lock.
 * The thread drains incoming messages with the lock held, then releases it to sleep in poll() on
 * the connection and an eventfd. Whoever uses the connection from elsewhere writes to the eventfd
 * afterwards, so that the thread looks at the connection's queues, events and timeout afresh.
 * Replies to asynchronous calls and signals reach their callbacks from inside that drain, so a
 * slow callback holds up the other users of the connection.
 */
#include "platform/linux/wayland/Bus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wayland {
namespace {

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// `r` is a negative errno, as sd-bus returns it. The error name stays empty, which tells a local
// failure from an error that came over D-Bus.
[[noreturn]] void fail(int r, const std::string& doing) {
  throw BusError({}, doing + ": " + std::strerror(-r));
}

void check(int r, const std::string& doing) {
  if (r < 0) fail(r, doing);
}

// The bus thread wakes at least this often to see whether it should end.
constexpr std::uint64_t kLongestSleepUsec = 1'000'000;

}  // namespace

std::shared_ptr<Bus> Bus::openSession() {
  std::shared_ptr<Bus> bus(new Bus());
  check(sd_bus_open_user(&bus->bus_), "The session bus can't be reached");
  bus->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (bus->wakeFd_ < 0) fail(-errno, "eventfd");
  // The thread gets a raw pointer: a shared one would keep the Bus alive for as long as the thread
  // runs, and the destructor that ends the thread would never start.
  bus->thread_ = std::thread([raw = bus.get()] { raw->run(); });
  return bus;
}

Bus::~Bus() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  // The thread has to be joined before the connection and the descriptor are closed, since it uses
  // both. Each step also copes with an openSession() that threw halfway.
  wake();
  if (thread_.joinable()) thread_.join();
  if (bus_) sd_bus_flush_close_unref(bus_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Bus::wake() {
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
}

void Bus::run() {
  for (;;) {
    pollfd fds[2] = {{-1, 0, 0}, {wakeFd_, POLLIN, 0}};
    std::uint64_t timeout = kLongestSleepUsec;
    {
      std::lock_guard guard(lock_);
      if (stopping_) return;
      int r;
      // One call handles at most one message, so it repeats until nothing is left. Polling earlier
      // could sleep on messages already read into the queue, which no longer make the descriptor
      // readable.
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) {
        // The connection is gone; nothing more will come on it.
        fds[0].fd = -1;
      } else {
        fds[0].fd = sd_bus_get_fd(bus_);
        const int events = sd_bus_get_events(bus_);
        fds[0].events = static_cast<short>(events < 0 ? 0 : events);
        // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds, UINT64_MAX meaning none.
        // With `until` at 5,250,000 and now at 5,000,000, the sleep is 250,000, or 250 ms. The
        // division for poll() rounds up, so 1 microsecond becomes 1 ms instead of a busy loop of
        // zero waits.
        std::uint64_t until = 0;
        if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
          timespec now{};
          clock_gettime(CLOCK_MONOTONIC, &now);
          const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                        static_cast<std::uint64_t>(now.tv_nsec) / 1000;
          timeout = until > nowUsec ? std::min(timeout, until - nowUsec) : 0;
        }
      }
    }
    ::poll(fds, 2, static_cast<int>((timeout + 999) / 1000));
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      // Reading sets the counter back to zero, so several wakes merge into one; left unread, it
      // would make poll() return at once forever.
      [[maybe_unused]] const auto n = ::read(wakeFd_, &count, sizeof count);
    }
  }
}

void Bus::call(const std::string& destination, const std::string& path, const std::string& iface,
               const std::string& member, const Reader& append, const Reader& read,
               std::chrono::milliseconds timeout) {
  // Held until the reply has been read, so other users wait as long as this call does. The lock is
  // recursive because callbacks already run under it and may use the bus themselves.
  std::lock_guard guard(lock_);
  sd_bus_message* raw = nullptr;
  check(sd_bus_message_new_method_call(bus_, &raw, destination.c_str(), path.c_str(), iface.c_str(),
                                       member.c_str()),
        member);
  Message call(raw);
  if (append) append(call.get());
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call(bus_, call.get(), static_cast<std::uint64_t>(timeout.count()) * 1000,
                            &error, &reply);
  Message owned(reply);
  // A call reads from the connection by itself, so signals that came meanwhile wait in its
  // queue: the bus thread must look again.
  wake();
  // BusError copies the strings, which belong to `error` and must not be read after it is freed.
  if (r < 0) {
    BusError e(error.name ? error.name : "",
               member + ": " + (error.message ? error.message : std::strerror(-r)));
    sd_bus_error_free(&error);
    throw e;
  }
  sd_bus_error_free(&error);
  if (read) read(owned.get());
}

namespace {

// What an asynchronous call needs when its reply comes; it lives on the heap until the slot's
// destroy callback deletes it.
struct Pending {
  std::function<void(const std::string&)> failed;
  Bus::Reader read;
};

// Exactly one of the two callbacks can run, depending on whether the reply is an error; an empty
// one is skipped.
int replied(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const auto* pending = static_cast<Pending*>(userdata);
  if (const sd_bus_error* e = sd_bus_message_get_error(m); e && pending->failed) {
    pending->failed(e->message ? e->message : (e->name ? e->name : "error"));
  } else if (!e && pending->read) {
    pending->read(m);
  }
  return 0;
}

void forget(void* userdata) { delete static_cast<Pending*>(userdata); }

int signalled(sd_bus_message* m, void* userdata, sd_bus_error*) {
  (*static_cast<Bus::Reader*>(userdata))(m);
  return 0;
}

}  // namespace

void Bus::send(const std::string& destination, const std::string& path, const std::string& iface,
               const std::string& member, const Reader& append,
               std::function<void(const std::string&)> failed, Reader read) {
  std::lock_guard guard(lock_);
  sd_bus_message* raw = nullptr;
  check(sd_bus_message_new_method_call(bus_, &raw, destination.c_str(), path.c_str(), iface.c_str(),
                                       member.c_str()),
        member);
  Message call(raw);
  if (append) append(call.get());
  // Owned here until the slot's destroy callback is in place, so a throw from the check below
  // frees it.
  auto pending = std::make_unique<Pending>(Pending{std::move(failed), std::move(read)});
  sd_bus_slot* slot = nullptr;
  check(sd_bus_call_async(bus_, &slot, call.get(), replied, pending.get(), 0), member);
  // The slot is left to the connection, which frees it (and the callback) with the reply, or
  // when it closes.
  sd_bus_slot_set_destroy_callback(slot, forget);
  pending.release();
  // Floating comes before the unref: dropping the last reference to an ordinary slot would cancel
  // the call.
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
  wake();
}

std::unique_ptr<Bus::Match> Bus::subscribe(const std::string& sender, const std::string& path,
                                           const std::string& iface, const std::string& member,
                                           Reader handler) {
  // sd-bus keeps the address of `handler_`, so the Match is on the heap, where it stays put when
  // the pointer is returned. If subscribing throws, its slot is still null, which the unref
  // accepts.
  std::unique_ptr<Match> match(new Match(shared_from_this(), std::move(handler)));
  std::lock_guard guard(lock_);
  check(
      sd_bus_match_signal(bus_, &match->slot_, sender.empty() ? nullptr : sender.c_str(),
                          path.c_str(), iface.c_str(), member.c_str(), signalled, &match->handler_),
      "subscribe to " + member);
  wake();
  return match;
}

Bus::Match::~Match() {
  // The lock waits out a handler running on the bus thread. `bus_` is released only after this
  // body, so the lock outlives its guard.
  std::lock_guard guard(bus_->lock_);
  sd_bus_slot_unref(slot_);
}

std::string Bus::uniqueName() {
  std::lock_guard guard(lock_);
  const char* name = nullptr;
  check(sd_bus_get_unique_name(bus_, &name), "unique name");
  return name ? name : "";
}

std::optional<std::string> Bus::owner(const std::string& name) {
  std::optional<std::string> found;
  try {
    call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        [&](sd_bus_message* m) { sd_bus_message_append(m, "s", name.c_str()); },
        [&](sd_bus_message* m) {
          const char* unique = nullptr;
          if (sd_bus_message_read(m, "s", &unique) >= 0 && unique) found = unique;
        },
        std::chrono::seconds(1));
  } catch (const BusError& e) {
    // Only a missing owner becomes an empty result; a timeout or a lost connection still throws,
    // so it can't pass for an absent service.
    if (e.name != "org.freedesktop.DBus.Error.NameHasNoOwner") throw;
  }
  return found;
}

void Bus::getProperty(const std::string& destination, const std::string& path,
                      const std::string& iface, const std::string& property, const char* type,
                      const Reader& read) {
  call(
      destination, path, "org.freedesktop.DBus.Properties", "Get",
      [&](sd_bus_message* m) { sd_bus_message_append(m, "ss", iface.c_str(), property.c_str()); },
      [&](sd_bus_message* m) {
        // A variant holding another type than `type` throws here, before `read` sees it. `read`
        // then starts inside the variant, at the value.
        check(sd_bus_message_enter_container(m, 'v', type), property);
        read(m);
      });
}

}  // namespace wayland
