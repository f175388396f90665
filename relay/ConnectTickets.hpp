#pragma once

// Routes (for the page and its proto code):
//   POST /api/share/tickets           Authorization: Bearer <device token>
//        → 200 {"ticket": "<43 characters>", "expiresIn": 30}
//        → 401 without a valid token, 403 from a foreign Origin, 429 when too many are open
//   GET  /api/share/connect?id=<computer ID>&ticket=<ticket>   (WebSocket upgrade)
//        the ticket stands in for the Authorization header a page's WebSocket cannot send.

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

// Connect tickets: short-lived, single-use stand-ins for a device token. A browser's WebSocket
// cannot carry an Authorization header, so a page asks for a ticket with its token over fetch
// and names the ticket in the upgrade's query instead. A ticket is random (256 bits), bound to
// the account that asked for it, taken out of the store at its first use whatever the outcome,
// and good for a short lifetime only. The store is bounded per account and in total; expired
// tickets go lazily, oldest first. Beast-free; used on the relay's io_context thread only.
class ConnectTickets {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::chrono::milliseconds lifetime{30000};
    std::size_t perAccount = 16;  // outstanding tickets of one account
    std::size_t total = 4096;     // outstanding tickets of everyone
  };
  enum class Refusal { none, tooManyForAccount, tooManyInTotal };

  explicit ConnectTickets(Limits limits) : limits_(limits) {}

  // A new ticket for `account` (its device token), or none and the reason in `refusal`.
  std::optional<std::string> issue(const std::string& account, Clock::time_point now,
                                   Refusal& refusal);

  // The account a ticket was issued to, when it is known and not expired. The ticket is gone
  // after this call in every case: it cannot be tried twice.
  std::optional<std::string> redeem(const std::string& ticket, Clock::time_point now);

  // Drops the tickets that expired before `now`.
  void expire(Clock::time_point now);

  std::size_t size() const { return tickets_.size(); }
  std::size_t accounts() const { return perAccount_.size(); }
  std::chrono::milliseconds lifetime() const { return limits_.lifetime; }

 private:
  struct Ticket {
    std::string account;
    Clock::time_point expires;
  };
  void forget(std::unordered_map<std::string, Ticket>::iterator it);

  Limits limits_;
  std::unordered_map<std::string, Ticket> tickets_;
  std::set<std::pair<Clock::time_point, std::string>> byExpiry_;
  std::unordered_map<std::string, std::size_t> perAccount_;
};
