/*
 * Makes invites and finds them by id or code until they expire. create enters an invite in the id,
 * code and expiry tables and counts it for its account; expire undoes this and remembers the id
 * for a while. create and prune both run expire first, so either can end the life of an Invite
 * pointer obtained earlier.
 */
#include "InviteBook.hpp"

#include "RelayLimits.hpp"
#include "unattended/Unattended.hpp"

namespace {

constexpr std::string_view kIdAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ23456789";
constexpr std::string_view kDigits = "0123456789";

}  // namespace

InviteBook::Invite* InviteBook::create(const RelayAccount& account,
                                       std::optional<std::string> purpose,
                                       const std::string& publicSite, Refusal& refusal) {
  const auto now = Clock::now();
  expire(now);
  AccountUse& use = perAccount_[account.token];
  // A sliding window: a request made at 5 s stops counting at 65 s. Only successful requests are
  // recorded, so refused ones don't prolong the wait.
  while (!use.requests.empty() && use.requests.front() <= now - std::chrono::minutes(1)) {
    use.requests.pop_front();
  }
  if (use.requests.size() >= limits_.perMinutePerAccount || use.live >= limits_.livePerAccount) {
    // When both limits are reached, tooManyLive is the reason given.
    refusal = use.live >= limits_.livePerAccount ? Refusal::tooManyLive : Refusal::tooFast;
    if (use.live == 0 && use.requests.empty()) perAccount_.erase(account.token);
    return nullptr;
  }
  refusal = Refusal::none;
  Invite invite;
  do {
    invite.id = relayLimits::randomText(10, kIdAlphabet);
  } while (invites_.count(invite.id));
  do {
    invite.code = relayLimits::randomText(9, kDigits);
  } while (codes_.count(invite.code));
  invite.viewerKey = Unattended::newSecret();
  invite.link = publicSite + "/s/" + invite.id;
  invite.expires = now + limits_.lifetime;
  invite.account = account;
  invite.purpose = std::move(purpose);
  ++use.live;
  use.requests.push_back(now);
  codes_[invite.code] = invite.id;
  byExpiry_.emplace_back(invite.expires, invite.id);
  const std::string id = invite.id;
  // The map doesn't move its elements when it grows, so the pointer stays good until expire erases
  // this invite.
  return &(invites_[id] = std::move(invite));
}

// An invite past its lifetime is still found until expire next runs.
InviteBook::Invite* InviteBook::byId(const std::string& id) {
  const auto it = invites_.find(id);
  return it == invites_.end() ? nullptr : &it->second;
}

InviteBook::Invite* InviteBook::byCode(const std::string& code) {
  const auto it = codes_.find(code);
  return it == codes_.end() ? nullptr : byId(it->second);
}

void InviteBook::expire(Clock::time_point now) {
  while (!byExpiry_.empty() && byExpiry_.front().first < now) {
    const auto it = invites_.find(byExpiry_.front().second);
    byExpiry_.pop_front();
    if (it == invites_.end()) continue;
    codes_.erase(it->second.code);
    if (const auto use = perAccount_.find(it->second.account.token); use != perAccount_.end()) {
      // The account's entry stays even at 0, since its request times still count towards the rate;
      // prune drops it later.
      --use->second.live;
    }
    expiredIds_.insert(it->first);
    // The hour runs from when the expiry is noticed: an invite due at 600 s but expired at 700 s
    // is remembered through 4300 s.
    expiredOrder_.emplace_back(now, it->first);
    invites_.erase(it);
  }
  while (!expiredOrder_.empty() && expiredOrder_.front().first + kRememberExpired < now) {
    expiredIds_.erase(expiredOrder_.front().second);
    expiredOrder_.pop_front();
  }
}

void InviteBook::prune(Clock::time_point now) {
  // Expiring first brings the live counts down, so accounts whose last invite just ended can go in
  // this same pass.
  expire(now);
  const auto minuteAgo = now - std::chrono::minutes(1);
  for (auto it = perAccount_.begin(); it != perAccount_.end();) {
    auto& requests = it->second.requests;
    while (!requests.empty() && requests.front() <= minuteAgo) requests.pop_front();
    it = (it->second.live == 0 && requests.empty()) ? perAccount_.erase(it) : std::next(it);
  }
}
