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
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/Errors.hpp"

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

namespace detail {
bool computerUnavailable(const std::exception_ptr& error);
}  // namespace detail

template <typename T>
boost::asio::awaitable<T> connect(std::function<std::optional<std::string>()> mac,
                                  std::function<boost::asio::awaitable<void>(std::string)> sendWake,
                                  std::function<boost::asio::awaitable<void>()> wait,
                                  std::chrono::steady_clock::duration window,
                                  std::function<boost::asio::awaitable<T>()> attempt) {
  namespace asio = boost::asio;
  if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
  std::exception_ptr first;
  try {
    co_return co_await attempt();
  } catch (...) {
    first = std::current_exception();
  }
  if (!detail::computerUnavailable(first)) std::rethrow_exception(first);
  if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
  const auto address = normalizedMac(mac());
  if (!address) std::rethrow_exception(first);
  co_await sendWake(*address);

  auto retry = [&]() -> asio::awaitable<std::optional<T>> {
    for (int count = 0;; ++count) {
      co_await wait();
      if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
      std::exception_ptr failure;
      try {
        co_return co_await attempt();
      } catch (...) {
        failure = std::current_exception();
      }
      if (!detail::computerUnavailable(failure)) std::rethrow_exception(failure);
      if (count == 9) throw ShareError(kStillAsleep);
    }
  };
  auto timeout = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(window);
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto executor = co_await asio::this_coro::executor;
  // Whichever ends first cancels the other: the window running out cancels the retries; the
  // retries ending cancel the window. A cancelled caller cancels both.
  auto [order, retryError, value, timeoutError] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, retry(), asio::deferred),
          asio::co_spawn(executor, timeout(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
  if (order[0] == 0) {
    if (!retryError) co_return std::move(*value);
    if (isCancellation(retryError)) throw Cancelled();
    std::rethrow_exception(retryError);
  }
  // The window ran out and cancelled the retries.
  throw ShareError(kStillAsleep);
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
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(3));
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  const std::chrono::steady_clock::duration window = std::chrono::seconds(30);
  co_return co_await connect<T>(std::move(mac), std::move(sendWake), std::move(pause), window,
                                std::move(attempt));
}

}  // namespace AgentWake
