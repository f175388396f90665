#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/Errors.hpp"

// Wakes tasks that wait for a state change (data arrived, a stream closed). A waiter
// re-checks its condition after every wake-up, so spurious wake-ups are harmless.
// Single executor: `notify` and `wait` must be called from the executor the notifier was
// made with (for example one strand).
class Notifier {
 public:
  explicit Notifier(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  // Wakes every task waiting now.
  void notify() { timer_.cancel(); }

  // Suspends until the next `notify`. Throws Cancelled when the waiting task is cancelled.
  boost::asio::awaitable<void> wait() {
    // The timer never expires: `notify` cancels the waits. Its expiry is set only once, since
    // setting it again would itself cancel the other waiters.
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (isCancelled(co_await boost::asio::this_coro::cancellation_state)) throw Cancelled();
  }

 private:
  boost::asio::steady_timer timer_;
};
