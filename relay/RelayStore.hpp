#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ConnectTickets.hpp"
#include "InviteBook.hpp"
#include "RelayServer.hpp"

// What the relay must agree on with its other instances: the live invites and which of their
// sides has joined, the connect tickets, the failed-guess counts and the invite counts per
// account. One instance alone keeps it in memory (MemoryStore); instances that share the load
// keep it in Redis (RedisStore). Links themselves never go into a store: they stay with the
// instance that accepted them. Every operation may suspend (the Redis one does), so callers
// decide nothing from an answer that a later suspension could make stale: claims are made by
// the store itself, atomically. Used on the relay's io_context thread only.
class RelayStore {
 public:
  using Side = InviteBook::Side;

  // Thrown by an operation when the store cannot be reached; the relay refuses the request it
  // was serving and keeps running. Its text is logged, never shown to a client.
  struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // Which failure count a wrong guess goes to: invite codes (per client and in total) or
  // invite links (per client only).
  enum class Guess { code, link };

  // An invite as the relay reads it back. `accountKey` names the account that made it (what
  // its links' messages count against); the account's own token never leaves the relay.
  struct Invite {
    std::string id, code, link, viewerKey;
    std::string accountKey, name, email, provider;
    std::optional<std::string> purpose;
    bool agentJoined = false, viewerJoined = false;
    // The instance holding each side that joined (empty when one instance holds everything).
    std::string agentAt, viewerAt;
    // The side whose claim found the other side claimed already: it goes to its partner.
    std::string last;
  };

  struct Created {
    std::optional<Invite> invite;
    InviteBook::Refusal refusal = InviteBook::Refusal::none;
  };

  struct Ticket {
    std::optional<std::string> ticket;
    ConnectTickets::Refusal refusal = ConnectTickets::Refusal::none;
  };

  virtual ~RelayStore() = default;

  // The key the store files `account` under: what invites and tickets give back.
  virtual std::string keyOf(const RelayAccount& account) const = 0;

  virtual boost::asio::awaitable<bool> blocked(Guess guess, std::string clientKey) = 0;
  virtual boost::asio::awaitable<void> failed(Guess guess, std::string clientKey) = 0;

  // A new invite for `account`, or none and why.
  virtual boost::asio::awaitable<Created> createInvite(RelayAccount account,
                                                       std::optional<std::string> purpose,
                                                       std::string publicSite) = 0;
  // A live invite; none when unknown or expired.
  virtual boost::asio::awaitable<std::optional<Invite>> inviteById(std::string id) = 0;
  virtual boost::asio::awaitable<std::optional<Invite>> inviteByCode(std::string code) = 0;
  // Whether `id` named an invite that expired lately (so that its page can say so).
  virtual boost::asio::awaitable<bool> expiredRecently(std::string id) = 0;
  // Marks `side` of a live invite as joined, held by instance `at`. True for exactly one caller
  // per side, however many instances race for it; false when the invite is gone or the side
  // has joined before.
  virtual boost::asio::awaitable<bool> join(std::string id, Side side, std::string at) = 0;

  virtual boost::asio::awaitable<Ticket> issueTicket(std::string accountKey) = 0;
  // The account key a ticket was issued to when it is known and unexpired; the ticket is gone
  // after the call in every case.
  virtual boost::asio::awaitable<std::optional<std::string>> redeemTicket(std::string ticket) = 0;

  // Tells the other instances where instance `id` takes their links, for `lifetime`.
  virtual boost::asio::awaitable<void> announce(std::string id, std::string address,
                                                std::chrono::milliseconds lifetime) {
    (void)id, (void)address, (void)lifetime;
    co_return;
  }
  // Where instance `id` takes links from the others; none when it has not said so lately.
  virtual boost::asio::awaitable<std::optional<std::string>> instanceAddress(std::string id) {
    (void)id;
    co_return std::nullopt;
  }

  // Installed computers: instance `at` holds a waiting link of `computer`, `proven` when one
  // of them proved the computer's key, or no longer holds one; and where one waits, an
  // instance with a proven link first, so that a link that only knows the computer's public key
  // never stands in for a proven one elsewhere. An entry lasts `lifetime`, a few of the
  // holder's refresh rounds, so that the computers of an instance that dies are soon forgotten.
  virtual boost::asio::awaitable<void> hostWaiting(std::string computer, std::string at,
                                                   std::chrono::milliseconds lifetime,
                                                   bool proven = false) {
    (void)computer, (void)at, (void)lifetime, (void)proven;
    co_return;
  }
  // One refresh round for every computer whose link waits at instance `at`: each entry that
  // names `at` lives `lifetime` longer, one that has gone is made again, and one that names
  // another instance (the computer came back there since) is left to it. Sent in few round
  // trips however many computers there are. `proven[i]` (false when missing) does the same for
  // the proven entry of `computers[i]`.
  virtual boost::asio::awaitable<void> refreshHosts(std::vector<std::string> computers,
                                                    std::string at,
                                                    std::chrono::milliseconds lifetime,
                                                    std::vector<bool> proven = {}) {
    (void)computers, (void)at, (void)lifetime, (void)proven;
    co_return;
  }
  virtual boost::asio::awaitable<void> hostGone(std::string computer, std::string at) {
    (void)computer, (void)at;
    co_return;
  }
  virtual boost::asio::awaitable<std::optional<std::string>> hostAt(std::string computer) {
    (void)computer;
    co_return std::nullopt;
  }
  // Where a proven link of `computer` waits; none when none does.
  virtual boost::asio::awaitable<std::optional<std::string>> provenHostAt(std::string computer) {
    (void)computer;
    co_return std::nullopt;
  }

  // Whether the store answers now (a health check's question); never throws.
  virtual boost::asio::awaitable<bool> healthy() { co_return true; }

  // Drops what has expired by now, where expiry is not the store's own.
  virtual void tidy() {}
  // Periodic pruning of what expiry alone does not remove.
  virtual void housekeeping() {}

  // The sizes of the in-memory tables (zero where another process holds them).
  virtual void count(RelayServer::Tables& tables) const { (void)tables; }
};
