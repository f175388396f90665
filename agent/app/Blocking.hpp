#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace app {

// Runs a blocking call on `pool` and resumes the awaiting task on its own executor with the
// result (or the call's exception). The call cannot be taken back once it runs (a password
// prompt is on screen), so the wait for it ignores the awaiting task's cancellation: the task
// always learns the outcome, and checks for cancellation itself afterwards.
template <typename Work>
auto runBlocking(boost::asio::any_io_executor pool, Work work)
    -> boost::asio::awaitable<decltype(work())> {
  namespace asio = boost::asio;
  using Result = decltype(work());
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<Result> result;
  std::exception_ptr error;
  // Named rather than built in the co_await: GCC 12 destroys such temporaries twice.
  auto call = [work = std::move(work)]() mutable -> asio::awaitable<Result> { co_return work(); };
  // The empty slot keeps the task's cancellation away from the call.
  auto uncancellable = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  try {
    result.emplace(co_await asio::co_spawn(pool, std::move(call), uncancellable));
  } catch (...) {
    error = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(true);
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

}  // namespace app
