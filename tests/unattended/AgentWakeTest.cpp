// The wake sender with an injected datagram sender: no packet leaves this process.
#include "wake/AgentWake.hpp"

#include <gtest/gtest.h>

#include "Tasks.hpp"

namespace asio = boost::asio;

namespace {

// An address may use dashes, colons or no separator at all, but not a mixture, and whitespace
// around it is dropped. The accepted form is uppercase with colons; nullopt stands for a refusal.
TEST(AgentWake, MacAddresses) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> mac;
  };
  for (const Case& c : {
           Case{" a1-b2-c3-d4-e5-f6 ", "A1:B2:C3:D4:E5:F6"},
           Case{"a1b2c3d4e5f6\n", "A1:B2:C3:D4:E5:F6"},
           Case{"A1:B2:C3:D4:E5:F6", "A1:B2:C3:D4:E5:F6"},
           Case{"A1:B2-C3:D4:E5:F6", std::nullopt},
           Case{"A1:B2:C3:D4:E5", std::nullopt},
           Case{"G1:B2:C3:D4:E5:F6", std::nullopt},
           Case{"A1.B2.C3.D4.E5.F6", std::nullopt},
           Case{"", std::nullopt},
           Case{std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(AgentWake::normalizedMac(c.text), c.mac) << c.text.value_or("(none)");
  }
  const auto packet = AgentWake::magicPacket({1, 2, 3, 4, 5, 6});
  // Six bytes of 0xFF and sixteen copies of the six-byte address make 6 + 16 * 6 = 102.
  ASSERT_EQ(packet.size(), 102u);
  EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.begin() + 6),
            std::vector<std::uint8_t>(6, 0xFF));
  // Copy i starts at byte 6 + 6 * i, so the last one, i = 15, fills bytes 96 to 101.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 6 + 6 * i, packet.begin() + 12 + 6 * i),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  }
}

// Builds an interface entry in which only the up and loopback flags vary; the two flags between
// them stay true. Addresses are plain numbers with the first octet in the highest byte.
AgentWake::InterfaceAddress iface(std::uint32_t address, std::uint32_t netmask,
                                  bool loopback = false, bool up = true) {
  return {up, true, true, loopback, address, netmask};
}

TEST(AgentWake, DirectedBroadcastAddresses) {
  const std::uint32_t lan = 0xC0A80114;  // 192.168.1.20
  // The broadcast address has all host bits set: 0xC0A80114 with the inverted mask 0x000000FF
  // gives 0xC0A801FF. A /31 or /32 network has no broadcast address of its own, and interfaces
  // that are loopback, down or without IPv4 add nothing.
  const auto addresses = AgentWake::broadcastAddresses({
      iface(lan, 0xFFFFFF00),
      iface(lan + 1, 0xFFFFFF00),     // same network: one broadcast
      iface(0x0A000005, 0xFFFFFFFE),  // /31
      iface(0x0A000006, 0xFFFFFFFF),  // /32
      iface(0x7F000001, 0xFF000000, true),
      iface(0xAC100001, 0xFFFF0000, false, false),            // down
      {true, true, true, false, std::nullopt, std::nullopt},  // IPv6: no IPv4 address
  });
  EXPECT_EQ(addresses, (std::set<std::uint32_t>{0xC0A801FF}));
}

// Stands in for the network socket. Each attempt is recorded before its outcome is decided, so
// failed sends appear in the list as well; a send to an address in failFor returns -1, any other
// reports the full length.
class RecordingSender : public AgentWake::DatagramSender {
 public:
  bool open() override { return opens; }
  bool enableBroadcast() override { return broadcasts; }
  long sendTo(std::uint32_t address, std::uint16_t port,
              std::span<const std::uint8_t> data) override {
    sent.emplace_back(address, port);
    return failFor.count(address) ? -1 : static_cast<long>(data.size());
  }
  bool opens = true, broadcasts = true;
  std::set<std::uint32_t> failFor;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> sent;
};

TEST(AgentWake, SendGoesToEveryBroadcastThenTheLimitedOne) {
  const std::vector<AgentWake::InterfaceAddress> lans = {iface(0xC0A80114, 0xFFFFFF00),
                                                         iface(0x0A010203, 0xFFFF0000)};
  RecordingSender sender;
  AgentWake::send("01:02:03:04:05:06", sender, lans);
  EXPECT_EQ(sender.sent, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{0x0A01FFFF, 9},
                                                                               {0xC0A801FF, 9}}));

  RecordingSender failing;
  // With both directed broadcasts failing, the sender falls back to the limited broadcast, which
  // succeeds here, so no error is thrown.
  failing.failFor = {0x0A01FFFF, 0xC0A801FF};
  AgentWake::send("01:02:03:04:05:06", failing, lans);
  EXPECT_EQ(failing.sent.back(), (std::pair<std::uint32_t, std::uint16_t>{0xFFFFFFFF, 9}));

  // Returns the description of the error that the action throws, or "(none)" if it throws nothing,
  // so that a missing error fails the comparison. None of these errors may claim that the computer
  // is unavailable, since the fault lies on the sending side.
  auto sentence = [](auto&& action) {
    try {
      action();
    } catch (const ShareError& e) {
      EXPECT_FALSE(e.computerUnavailable());
      return e.description();
    }
    return std::string("(none)");
  };
  RecordingSender none;
  EXPECT_EQ(sentence([&] { AgentWake::send("nonsense", none, lans); }),
            "The Wake-on-LAN MAC address is invalid.");
  // The same sender is used again with one step broken at a time, so opening is restored before
  // broadcasting is made to fail.
  none.opens = false;
  EXPECT_EQ(sentence([&] { AgentWake::send("010203040506", none, lans); }),
            "Quillmarch couldn't open a network socket to wake the computer.");
  none.opens = true;
  none.broadcasts = false;
  EXPECT_EQ(sentence([&] { AgentWake::send("010203040506", none, lans); }),
            "Quillmarch couldn't enable network broadcast to wake the computer.");
  RecordingSender dead;
  // Without interfaces only the limited broadcast is left, and when that fails too, nothing has
  // been sent.
  dead.failFor = {0xFFFFFFFF};
  EXPECT_EQ(
      sentence([&] { AgentWake::send("010203040506", dead, {}); }),
      "Quillmarch couldn't send the wake signal. Check its Local Network permission and your network connection.");
}

// connect with an injected wake sender, wait and window.
class WakeConnect : public ::testing::Test {
 protected:
  asio::io_context io;
  int attempts = 0;
  std::vector<std::string> wakes;
  int onlineAfter = -1;  // the attempt number from which the computer answers; -1 never

  // Succeeds with its own number, so the value that connect returns tells which attempt got
  // through.
  asio::awaitable<int> attempt() {
    ++attempts;
    if (onlineAfter >= 0 && attempts >= onlineAfter) co_return attempts;
    throw ShareError("This computer isn't online right now. Try again in a minute.", true);
  }

  // Starts connect; everything the task uses lives in the fixture, since it runs later.
  std::shared_ptr<SpawnedTask> start(std::optional<std::string> mac,
                                     std::chrono::milliseconds window,
                                     std::chrono::milliseconds pause) {
    // Named std::function objects: GCC 12 mishandles temporaries converted into a
    // coroutine's parameters.
    sendWake_ = [this](std::string address) -> asio::awaitable<void> {
      wakes.push_back(address);
      co_return;
    };
    wait_ = [pause]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
    };
    mac_ = [mac] { return mac; };
    attempt_ = [this] { return attempt(); };
    window_ = window;
    // The coroutines refer to the closures kept in these members while they run, so start must not
    // be called again before the earlier task is done.
    body_ = [this]() -> asio::awaitable<void> {
      // Only a ShareError becomes a sentence; anything else, such as a cancellation, leaves the
      // coroutine and ends up in the task.
      try {
        value = co_await AgentWake::connect<int>(mac_, sendWake_, wait_, window_, attempt_);
      } catch (const ShareError& e) {
        sentence = e.description();
      }
    };
    return spawn(io, body_());
  }

  // Runs connect to its end and returns the error's sentence, or an empty string on success. With
  // the default pause of 1 ms the ten retries end long before the 10 s window does.
  std::string run(std::optional<std::string> mac,
                  std::chrono::milliseconds window = std::chrono::seconds(10),
                  std::chrono::milliseconds pause = std::chrono::milliseconds(1)) {
    auto task = start(std::move(mac), window, pause);
    runUntil(io, [&] { return task->done; });
    task->get();
    return sentence;
  }

  int value = 0;
  std::string sentence;

 private:
  std::function<asio::awaitable<void>(std::string)> sendWake_;
  std::function<asio::awaitable<void>()> wait_;
  std::function<std::optional<std::string>()> mac_;
  std::function<asio::awaitable<int>()> attempt_;
  std::chrono::steady_clock::duration window_{};
  std::function<asio::awaitable<void>()> body_;
};

TEST_F(WakeConnect, SucceedingAtOnceSendsNoPacket) {
  onlineAfter = 1;
  EXPECT_EQ(run("01:02:03:04:05:06"), "");
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(wakes.empty());
}

TEST_F(WakeConnect, NoMacKnownGivesTheOriginalError) {
  EXPECT_EQ(run(std::nullopt), "This computer isn't online right now. Try again in a minute.");
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(wakes.empty());
}

TEST_F(WakeConnect, RecoversOnTheThirdRetry) {
  onlineAfter = 4;  // the first attempt and two retries fail
  EXPECT_EQ(run("a1b2c3d4e5f6"), "");
  EXPECT_EQ(value, 4);
  // Three attempts failed, yet the wake was sent once, with the address in its normalized form.
  EXPECT_EQ(wakes, std::vector<std::string>{"A1:B2:C3:D4:E5:F6"});
}

TEST_F(WakeConnect, GivesUpAfterTenRetriesOrWhenTheWindowRunsOut) {
  EXPECT_EQ(run("a1b2c3d4e5f6"), AgentWake::kStillAsleep);
  // The first attempt and ten retries make eleven.
  EXPECT_EQ(attempts, 11);
  // The fixture keeps its counts and its sentence from one run to the next, so both are cleared
  // before the second.
  attempts = 0;
  sentence.clear();
  // Ten pauses of 20 ms would need 200 ms, so a window of 30 ms has to end the retries early.
  EXPECT_EQ(run("a1b2c3d4e5f6", std::chrono::milliseconds(30), std::chrono::milliseconds(20)),
            AgentWake::kStillAsleep);
  EXPECT_LT(attempts, 11);
}

TEST_F(WakeConnect, CallerCancellationIsNotAFailure) {
  auto task = start("a1b2c3d4e5f6", std::chrono::seconds(10), std::chrono::milliseconds(50));
  // A recorded wake shows that the first attempt has already failed, so the cancellation arrives
  // during the retries and not before the start.
  runUntil(io, [&] { return !wakes.empty(); });
  task->cancel.emit(asio::cancellation_type::terminal);
  runUntil(io, [&] { return task->done; });
  EXPECT_TRUE(isCancellation(task->error));
  // The cancellation must not be turned into a ShareError, or the caller would see a sentence for
  // something it asked for itself.
  EXPECT_EQ(sentence, "");
}

}  // namespace
