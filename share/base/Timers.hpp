#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/Errors.hpp"

namespace async {

// Suspends the calling task for `duration`. A cancelled task leaves with Asio's
// operation_aborted, which callers treat as cancellation.
inline boost::asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Runs `task` for at most `limit`. Its value when it ends in time; nothing when the limit ran
// out first, in which case the task was cancelled and awaited. The task's own error passes
// through; a cancelled caller cancels both and leaves with Cancelled.
template <typename T>
boost::asio::awaitable<std::optional<T>> withTimeout(boost::asio::awaitable<T> task,
                                                     std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto [order, taskError, value, timerError] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(task), asio::deferred),
          asio::co_spawn(executor, sleepFor(limit), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
  if (order[0] != 0) co_return std::nullopt;
  if (taskError) std::rethrow_exception(taskError);
  co_return std::optional<T>(std::move(value));
}

// Calls `onExpiry` once, on the executor, when `limit` passes before `disarm`. Going out of
// scope disarms it. The callback must hold what it acts on weakly: a watchdog keeps nothing
// alive, and once disarmed its callback never runs, so it can never act on something that
// has moved on (a link the answer already arrived on).
class Watchdog {
 public:
  Watchdog(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration limit,
           std::function<void()> onExpiry)
      : state_(std::make_shared<State>()), timer_(std::move(executor)) {
    timer_.expires_after(limit);
    timer_.async_wait(
        [state = state_, onExpiry = std::move(onExpiry)](const boost::system::error_code& ec) {
          if (ec || state->disarmed) return;
          state->fired = true;
          onExpiry();
        });
  }
  ~Watchdog() { disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void disarm() {
    state_->disarmed = true;
    timer_.cancel();
  }

  // Whether the limit passed and the callback ran.
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool disarmed = false;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

}  // namespace async
