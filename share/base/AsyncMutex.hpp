#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/Notifier.hpp"

// A lock for tasks on one executor: `lock` suspends instead of blocking the thread. A task
// cancelled while waiting leaves with Cancelled, not holding the lock. Hold it through the
// guard that `scoped` gives, so that every way out of the critical section unlocks.
class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor executor) : released_(std::move(executor)) {}

  // Unlocks its mutex when it goes out of scope. Movable, so it can be returned.
  class Guard {
   public:
    explicit Guard(AsyncMutex& mutex) : mutex_(&mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (mutex_) mutex_->unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  boost::asio::awaitable<Guard> scoped() {
    co_await lock();
    co_return Guard(*this);
  }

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
