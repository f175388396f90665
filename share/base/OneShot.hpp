#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/Errors.hpp"

// Hands one value to one suspended task: the task waits, something else resumes it once
// (a person's answer crossing from a button press to the flow that asked). Later resumes do
// nothing, so an answer can never be delivered twice. Single executor: `resume` and `wait` are
// called from the executor the waiter was made with (for example one strand).
template <typename T>
class OneShot {
 public:
  explicit OneShot(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  // Resumes the waiting task with `value`; only the first call counts.
  void resume(T value) {
    if (value_) return;
    value_ = std::move(value);
    timer_.cancel();
  }

  // Suspends until `resume`, or returns at once when it already came. Throws Cancelled when
  // the waiting task is cancelled first.
  boost::asio::awaitable<T> wait() {
    while (!value_) {
      // The timer never expires: `resume` cancels the wait.
      boost::system::error_code ec;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (isCancelled(co_await boost::asio::this_coro::cancellation_state)) throw Cancelled();
    }
    co_return *value_;
  }

 private:
  boost::asio::steady_timer timer_;
  std::optional<T> value_;
};
