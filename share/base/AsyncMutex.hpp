#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/Notifier.hpp"

// A lock for tasks on one executor: `lock` suspends instead of blocking the thread. A task
// cancelled while waiting leaves with Cancelled, not holding the lock.
class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor executor) : released_(std::move(executor)) {}

  boost::asio::awaitable<void> lock() {
    while (locked_) co_await released_.wait();
    locked_ = true;
  }

  void unlock() {
    locked_ = false;
    released_.notify();
  }

 private:
  bool locked_ = false;
  Notifier released_;
};
