/*
 * Hands out random tickets and trades each one back for its account once. Three tables describe
 * the same tickets: by text, by expiry time and as a count per account. issue adds to all three,
 * and redeem and expire both remove through forget, which keeps them in step.
 */
#include "ConnectTickets.hpp"

#include "unattended/Unattended.hpp"

std::optional<std::string> ConnectTickets::issue(const std::string& account, Clock::time_point now,
                                                 Refusal& refusal) {
  // Expired tickets go first, so they don't count against either limit below.
  expire(now);
  const auto held = perAccount_.find(account);
  if (held != perAccount_.end() && held->second >= limits_.perAccount) {
    refusal = Refusal::tooManyForAccount;
    return std::nullopt;
  }
  if (tickets_.size() >= limits_.total) {
    refusal = Refusal::tooManyInTotal;
    return std::nullopt;
  }
  refusal = Refusal::none;
  std::string ticket;
  do {
    ticket = Unattended::newSecret();  // 32 bytes from the system's CSPRNG
  } while (tickets_.count(ticket));
  const auto expires = now + limits_.lifetime;
  tickets_.emplace(ticket, Ticket{account, expires});
  byExpiry_.emplace(expires, ticket);
  ++perAccount_[account];
  return ticket;
}

std::optional<std::string> ConnectTickets::redeem(const std::string& ticket,
                                                  Clock::time_point now) {
  const auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return std::nullopt;
  std::optional<std::string> account;
  // A ticket is still good at its exact expiry time, matching the strict comparison in expire. The
  // account is copied out before forget destroys the entry.
  if (now <= it->second.expires) account = it->second.account;
  forget(it);
  return account;
}

void ConnectTickets::expire(Clock::time_point now) {
  // The set sorts by time, so the loop can stop at the first ticket still good.
  while (!byExpiry_.empty() && byExpiry_.begin()->first < now) {
    forget(tickets_.find(byExpiry_.begin()->second));
  }
}

// Erases the ticket itself last, because the other two tables are looked up through the iterator.
void ConnectTickets::forget(std::unordered_map<std::string, Ticket>::iterator it) {
  const auto held = perAccount_.find(it->second.account);
  if (held != perAccount_.end() && --held->second == 0) perAccount_.erase(held);
  byExpiry_.erase({it->second.expires, it->first});
  tickets_.erase(it);
}
