#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/Errors.hpp"
#include "base/Timers.hpp"

// Waking an installed computer that sleeps: the Wake-on-LAN magic packet on the local
// networks, and a connection attempt that wakes the computer and retries while it comes up.
// The viewer's side only; the agent never calls it.
namespace AgentWake {

// "AA:BB:CC:DD:EE:FF", or none for anything that is not a MAC address.
std::optional<std::string> normalizedMac(const std::optional<std::string>& text);

// FF × 6, then the address 16 times (102 bytes).
std::vector<std::uint8_t> magicPacket(const std::array<std::uint8_t, 6>& mac);

// One local interface address as the system lists it.
struct InterfaceAddress {
  bool up = false, broadcast = false, running = false, loopback = false;
  std::optional<std::uint32_t> address;  // IPv4, host byte order
  std::optional<std::uint32_t> netmask;
};

std::vector<InterfaceAddress> localInterfaces();

// The directed broadcast addresses of the usable IPv4 networks (not loopback, not /31 or /32).
std::set<std::uint32_t> broadcastAddresses(const std::vector<InterfaceAddress>& interfaces);

// Where the packet goes. The real one is a UDP socket; tests inject their own so that no
// packet ever reaches a real network.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  virtual bool open() = 0;
  virtual bool enableBroadcast() = 0;
  // Bytes taken for an IPv4 address (host byte order) and port.
  virtual long sendTo(std::uint32_t address, std::uint16_t port,
                      std::span<const std::uint8_t> data) = 0;
};

std::unique_ptr<DatagramSender> udpSender();

// Sends the magic packet for `mac` to port 9 of every directed broadcast address, or to
// 255.255.255.255 when none of those worked. Throws ShareError.
void send(const std::string& mac, DatagramSender& sender,
          const std::vector<InterfaceAddress>& interfaces);
void send(const std::string& mac);

inline const char* const kStillAsleep =
    "Quillmarch sent a wake signal, but the computer hasn't come online yet. Check its network and Wake for network access settings, then try Reconnect.";

// Runs `attempt`; when it fails because the computer is unavailable and a MAC is known, sends
// a wake packet and retries (waiting with `wait` before each retry, at most 10 retries)
// within `window`.
template <typename T>
boost::asio::awaitable<T> connect(std::function<std::optional<std::string>()> mac,
                                  std::function<boost::asio::awaitable<void>(std::string)> sendWake,
                                  std::function<boost::asio::awaitable<void>()> wait,
                                  std::chrono::steady_clock::duration window,
                                  std::function<boost::asio::awaitable<T>()> attempt);

// The same with the real sender, a 3-second pause and a 30-second window.
template <typename T>
boost::asio::awaitable<T> connect(std::function<std::optional<std::string>()> mac,
                                  std::function<boost::asio::awaitable<T>()> attempt);

// --- implementation of the templates ---

template <typename T>
boost::asio::awaitable<T> connect(std::function<std::optional<std::string>()> mac,
                                  std::function<boost::asio::awaitable<void>(std::string)> sendWake,
                                  std::function<boost::asio::awaitable<void>()> wait,
                                  std::chrono::steady_clock::duration window,
                                  std::function<boost::asio::awaitable<T>()> attempt) {
  namespace asio = boost::asio;
  if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
  // Only a computer that is unavailable is worth waking; every other outcome passes through.
  std::optional<ShareError> first;
  try {
    co_return co_await attempt();
  } catch (const ShareError& e) {
    if (!e.computerUnavailable()) throw;
    first = e;
  }
  if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
  const auto address = normalizedMac(mac());
  if (!address) throw *first;
  co_await sendWake(*address);

  auto retry = [&]() -> asio::awaitable<T> {
    for (int count = 0;; ++count) {
      co_await wait();
      if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
      try {
        co_return co_await attempt();
      } catch (const ShareError& e) {
        if (!e.computerUnavailable()) throw;
      }
      if (count == 9) throw ShareError(kStillAsleep);
    }
  };
  // Whichever ends first cancels the other: the window running out cancels the retries; the
  // retries ending cancel the window. A cancelled caller cancels both.
  auto value = co_await async::withTimeout(retry(), window);
  if (!value) throw ShareError(kStillAsleep);  // the window ran out and cancelled the retries
  co_return std::move(*value);
}

template <typename T>
boost::asio::awaitable<T> connect(std::function<std::optional<std::string>()> mac,
                                  std::function<boost::asio::awaitable<T>()> attempt) {
  // std::function objects, not lambdas, are passed on: GCC 12 destroys a temporary converted
  // into a coroutine's parameter twice.
  std::function<boost::asio::awaitable<void>(std::string)> sendWake =
      [](std::string address) -> boost::asio::awaitable<void> {
    send(address);
    co_return;
  };
  std::function<boost::asio::awaitable<void>()> pause = []() -> boost::asio::awaitable<void> {
    co_await async::sleepFor(std::chrono::seconds(3));
  };
  const std::chrono::steady_clock::duration window = std::chrono::seconds(30);
  co_return co_await connect<T>(std::move(mac), std::move(sendWake), std::move(pause), window,
                                std::move(attempt));
}

}  // namespace AgentWake
