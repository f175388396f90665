#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "RedisConnection.hpp"
#include "RedisStore.hpp"
#include "RelayServer.hpp"
#include "Tasks.hpp"

// Whether every relay instance of `ids` has told the others (through the Redis at `url`)
// where they reach it, within a generous 30 seconds. An instance announces itself as it
// starts, but a link split across two instances a moment before that could not be joined.
inline bool waitForInstances(const std::string& url, const std::vector<std::string>& ids) {
  boost::asio::io_context io;
  std::string error;
  const auto address = RedisConnection::parse(url, error);
  if (!address) return false;
  RedisStore store(RelayServerOptions{}, std::make_shared<RedisConnection>(io, *address, nullptr));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const auto& id : ids) {
    for (bool known = false; !known;) {
      if (std::chrono::steady_clock::now() > until) return false;
      try {
        runTask(io, [&]() -> boost::asio::awaitable<void> {
          known = (co_await store.instanceAddress(id)).has_value();
        }());
      } catch (const RelayStore::Unavailable&) {
      }
      if (!known) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}
