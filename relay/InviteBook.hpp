#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "RelayServer.hpp"

// The live invites: by id, by code, and in the order they expire, so that expiring them never
// walks the rest; and per account, how many it holds and how fast it makes them. Every table
// drops an entry once it holds nothing. Used on the relay's io_context thread only.
class InviteBook {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Side { agent, viewer };

  struct Invite {
    struct Slot {
      bool joined = false;  // once per side: a side that has left cannot come back
    };
    std::string id, code, link, viewerKey;
    Clock::time_point expires;
    RelayAccount account;
    std::optional<std::string> purpose;
    Slot agent, viewer;

    Slot& slot(Side side) { return side == Side::agent ? agent : viewer; }
  };

  struct Limits {
    std::chrono::seconds lifetime{600};
    std::size_t livePerAccount = 200;
    std::size_t perMinutePerAccount = 120;
  };

  enum class Refusal { none, tooManyLive, tooFast };

  explicit InviteBook(Limits limits) : limits_(limits) {}

  // A new invite for `account`, its links made from `publicSite`; none, with the reason in
  // `refusal`, when the account holds too many or asks too fast.
  Invite* create(const RelayAccount& account, std::optional<std::string> purpose,
                 const std::string& publicSite, Refusal& refusal);

  Invite* byId(const std::string& id);
  // Whether `id` named an invite that expired within the last `kRememberExpired`.
  bool expiredRecently(const std::string& id) const { return expiredIds_.count(id) != 0; }
  static constexpr std::chrono::hours kRememberExpired{1};
  Invite* byCode(const std::string& code);

  // Forgets every invite past its lifetime, from the front of the expiry order only. A paired
  // session does not need its invite any more, so links outlive it freely.
  void expire(Clock::time_point now);
  // Also forgets request times older than a minute and accounts left with nothing (walks the
  // accounts: for the relay's periodic housekeeping, not for every request).
  void prune(Clock::time_point now);

  std::size_t size() const { return invites_.size(); }
  std::size_t accounts() const { return perAccount_.size(); }

 private:
  struct AccountUse {
    std::size_t live = 0;
    std::deque<Clock::time_point> requests;  // within the last minute
  };

  Limits limits_;
  std::unordered_map<std::string, Invite> invites_;                 // by id
  std::unordered_map<std::string, std::string> codes_;              // code -> id
  std::deque<std::pair<Clock::time_point, std::string>> byExpiry_;  // one lifetime: FIFO order
  std::unordered_map<std::string, AccountUse> perAccount_;          // by token
  // Ids of invites that expired lately, oldest first, so that their page can say so.
  std::deque<std::pair<Clock::time_point, std::string>> expiredOrder_;
  std::unordered_set<std::string> expiredIds_;
};
