#pragma once

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/Notifier.hpp"

// Hands one value to one suspended task: the task waits, something else resumes it once
// (a person's answer crossing from a button press to the flow that asked). Later resumes do
// nothing, so an answer can never be delivered twice. Single executor: `resume` and `wait` are
// called from the executor the waiter was made with (for example one strand).
template <typename T>
class OneShot {
 public:
  explicit OneShot(boost::asio::any_io_executor executor) : resumed_(std::move(executor)) {}

  // Resumes the waiting task with `value`; only the first call counts.
  void resume(T value) {
    if (value_) return;
    value_ = std::move(value);
    resumed_.notify();
  }

  // Suspends until `resume`, or returns at once when it already came. Throws Cancelled when
  // the waiting task is cancelled first.
  boost::asio::awaitable<T> wait() {
    while (!value_) co_await resumed_.wait();
    co_return *value_;
  }

 private:
  Notifier resumed_;
  std::optional<T> value_;
};
