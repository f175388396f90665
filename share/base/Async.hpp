#pragma once

#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace async {

// Runs two tasks side by side on the caller's executor. When the first of them ends, whether
// normally or by an error, the other is cancelled and awaited; then the first one's error, if
// any, is rethrown. (Asio's `||` waits for the first *success*, so an error in one task would
// leave the other running.)
inline boost::asio::awaitable<void> firstOf(boost::asio::awaitable<void> a,
                                            boost::asio::awaitable<void> b) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto [order, errorA, errorB] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(a), asio::deferred),
          asio::co_spawn(executor, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::exception_ptr& first = order[0] == 0 ? errorA : errorB;
  if (first) std::rethrow_exception(first);
}

}  // namespace async
