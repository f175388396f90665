#pragma once

#include "ConnectTickets.hpp"
#include "InviteBook.hpp"
#include "RelayLimits.hpp"
#include "RelayStore.hpp"

// The relay's shared state when it runs alone: its own tables in memory, answered without
// suspending (so a claim here is decided before any other coroutine runs). Accounts are filed
// under their tokens, which never leave the process. Used on the relay's io_context thread only.
class MemoryStore final : public RelayStore {
 public:
  explicit MemoryStore(const RelayServerOptions& options);

  std::string keyOf(const RelayAccount& account) const override { return account.token; }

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
  void tidy() override;
  void housekeeping() override;
  void count(RelayServer::Tables& tables) const override;

 private:
  relayLimits::FailureCounter& counter(Guess guess) {
    return guess == Guess::code ? failures_ : linkFailures_;
  }
  // The invite under `id` while it lives, after expiring what is due.
  InviteBook::Invite* live(const std::string& id);
  static Invite copy(const InviteBook::Invite& invite);

  InviteBook invites_;
  ConnectTickets tickets_;
  relayLimits::FailureCounter failures_;      // wrong codes
  relayLimits::FailureCounter linkFailures_;  // unknown link ids, per client only
};
