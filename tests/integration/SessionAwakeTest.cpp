// The keep-awake inhibitor against a private D-Bus daemon with a stand-in for logind on it:
// what is asked for, that the descriptor is held while the object lives and let go after,
// and that a missing logind costs nothing but the log line.
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AnnouncedProcess.hpp"
#include "TemporaryLog.hpp"
#include "platform/linux/SessionAwake.hpp"

namespace {

// A session bus of the test's own, on a socket under /tmp.
class PrivateBus {
 public:
  PrivateBus()
      : process_([](int fd) {
          return std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                          "--print-address=" + std::to_string(fd)};
        }) {}
  const std::string& address() const { return process_.line(); }

 private:
  AnnouncedProcess process_;
};

// Answers Inhibit as logind does: with the write end of a pipe, whose read end shows when
// the caller lets go.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", vtable, this);
    ready_ = sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 50000);
      }
    });
  }
  ~FakeLogind() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
    if (held_ >= 0) close(held_);
  }

  bool ready() const { return ready_; }
  std::vector<std::string> request() {
    std::lock_guard guard(lock_);
    return request_;
  }
  // Whether the caller still holds the inhibitor (waits up to 2 s for a release).
  bool held() {
    pollfd fd{held_, POLLIN, 0};
    return poll(&fd, 1, 2000) == 0;
  }

 private:
  static int inhibit(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* fake = static_cast<FakeLogind*>(self);
    const char *what, *who, *why, *mode;
    sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard guard(fake->lock_);
      fake->request_ = {what, who, why, mode};
      fake->held_ = fds[0];
    }
    const int r = sd_bus_reply_method_return(m, "h", fds[1]);
    close(fds[1]);  // the caller's copy is the only one left
    return r;
  }

  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> request_;
  int held_ = -1;
};

TEST(SessionAwake, HoldsASleepAndIdleBlockWhileItLives) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.ready());

  std::vector<std::string> logged;
  auto awake = SessionAwake::acquire([&](const std::string& line) { logged.push_back(line); },
                                     bus.address());
  ASSERT_TRUE(awake);
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(logind.request(), (std::vector<std::string>{"sleep:idle", "Quillmarch Agent",
                                                        "A remote session is running.", "block"}));
  EXPECT_TRUE(logind.held());
  awake.reset();
  EXPECT_FALSE(logind.held());
}

TEST(SessionAwake, WithoutLogindThereIsNothingToHold) {
  TemporaryLog log("qm-awake");
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  EXPECT_FALSE(SessionAwake::acquire(log.sink(), bus.address()));
  EXPECT_TRUE(log.startingWith("Session keep-awake unavailable ("));
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
