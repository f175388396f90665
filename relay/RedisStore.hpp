#pragma once

#include <memory>

#include "RedisConnection.hpp"
#include "RelayStore.hpp"

// The relay's shared state in Redis, for instances that share the load. Every entry carries
// its expiry, so nothing outlives its use when an instance dies. Each decision that must hold
// across instances (a side's claim, an invite count, a guess count, a ticket's one use) is one
// Lua script, which Redis runs atomically. Accounts are filed under the SHA-256 of their
// token, so Redis never holds a credential; tickets likewise. One Redis server (not Redis
// Cluster: the scripts touch keys of several slots). Used on the relay's io_context thread.
class RedisStore final : public RelayStore {
 public:
  // Computers refreshed by one script call: small enough that Redis, which runs a script to
  // its end before anything else, is never held up long by one.
  static constexpr std::size_t kRefreshChunk = 500;

  RedisStore(const RelayServerOptions& options, std::shared_ptr<RedisConnection> redis);

  std::string keyOf(const RelayAccount& account) const override;

  boost::asio::awaitable<bool> blocked(Guess guess, std::string clientKey) override;
  boost::asio::awaitable<void> failed(Guess guess, std::string clientKey) override;
  boost::asio::awaitable<Created> createInvite(RelayAccount account,
                                               std::optional<std::string> purpose,
                                               std::string publicSite) override;
  boost::asio::awaitable<std::optional<Invite>> inviteById(std::string id) override;
  boost::asio::awaitable<std::optional<Invite>> inviteByCode(std::string code) override;
  boost::asio::awaitable<bool> expiredRecently(std::string id) override;
  boost::asio::awaitable<bool> join(std::string id, Side side, std::string at) override;
  boost::asio::awaitable<Ticket> issueTicket(std::string accountKey) override;
  boost::asio::awaitable<std::optional<std::string>> redeemTicket(std::string ticket) override;

  boost::asio::awaitable<bool> healthy() override;
  boost::asio::awaitable<void> announce(std::string id, std::string address,
                                        std::chrono::milliseconds lifetime) override;
  boost::asio::awaitable<std::optional<std::string>> instanceAddress(std::string id) override;
  boost::asio::awaitable<void> hostWaiting(std::string computer, std::string at,
                                           std::chrono::milliseconds lifetime,
                                           bool proven = false) override;
  boost::asio::awaitable<void> refreshHosts(std::vector<std::string> computers, std::string at,
                                            std::chrono::milliseconds lifetime,
                                            std::vector<bool> proven = {}) override;
  boost::asio::awaitable<void> hostGone(std::string computer, std::string at) override;
  boost::asio::awaitable<std::optional<std::string>> hostAt(std::string computer) override;
  boost::asio::awaitable<std::optional<std::string>> provenHostAt(std::string computer) override;

  RedisConnection& connection() { return *redis_; }

 private:
  boost::asio::awaitable<RedisConnection::Reply> run(std::vector<std::string> args);
  static std::optional<Invite> inviteOf(const RedisConnection::Reply& reply);
  // The string under `key`; none when there is none.
  boost::asio::awaitable<std::optional<std::string>> textAt(std::string key);

  RelayServerOptions options_;
  std::shared_ptr<RedisConnection> redis_;
};
