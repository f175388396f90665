#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

// One private connection to the user's session bus, shared by the threads of a Wayland
// desktop (the capture side, the input side, the display modes). sd-bus is not thread-safe:
// every use of the connection and of its messages goes through `use`, under one lock, and
// signals are dispatched on the connection's own thread, which sleeps in poll() with a wake-up
// descriptor and never waits longer than a second without checking whether it should end.
namespace wayland {

// A failed call: the D-Bus error's name and message, or the system error.
struct BusError : std::runtime_error {
  BusError(std::string errorName, const std::string& what)
      : std::runtime_error(what), name(std::move(errorName)) {}
  std::string name;
};

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  using Reader = std::function<void(sd_bus_message*)>;

  // Throws BusError when the session bus can't be reached.
  static std::shared_ptr<Bus> openSession();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Calls a method and waits at most `timeout` for its reply. `append` adds the arguments to
  // the call, `read` reads the reply; both run under the connection's lock. Throws BusError.
  void call(const std::string& destination, const std::string& path, const std::string& iface,
            const std::string& member, const Reader& append = {}, const Reader& read = {},
            std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Sends a call without waiting; `failed` is called on the bus thread with the error's
  // message if the call fails, `read` with the reply if it succeeds. Calls sent this way arrive
  // in the order they were sent.
  void send(const std::string& destination, const std::string& path, const std::string& iface,
            const std::string& member, const Reader& append,
            std::function<void(const std::string&)> failed, Reader read = {});

  // A subscription to a signal, ended when destroyed. Its handler runs on the bus thread
  // under the connection's lock; once the subscription is destroyed, it runs no more. An
  // empty sender takes the signal from anyone.
  class Match {
   public:
    ~Match();
    Match(const Match&) = delete;
    Match& operator=(const Match&) = delete;

   private:
    friend class Bus;
    Match(std::shared_ptr<Bus> bus, Reader handler)
        : bus_(std::move(bus)), handler_(std::move(handler)) {}
    std::shared_ptr<Bus> bus_;
    Reader handler_;
    sd_bus_slot* slot_ = nullptr;
  };
  std::unique_ptr<Match> subscribe(const std::string& sender, const std::string& path,
                                   const std::string& iface, const std::string& member,
                                   Reader handler);

  // This connection's unique name (":1.42").
  std::string uniqueName();

  // The unique name that owns `name` on the bus, if any; waits at most a second.
  std::optional<std::string> owner(const std::string& name);

  // A property's value, read by `read` from the reply's variant. Throws BusError.
  void getProperty(const std::string& destination, const std::string& path,
                   const std::string& iface, const std::string& property, const char* type,
                   const Reader& read);

 private:
  Bus() = default;
  void run();
  void wake();

  std::recursive_mutex lock_;
  sd_bus* bus_ = nullptr;
  int wakeFd_ = -1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace wayland
