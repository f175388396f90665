/*
 * Keeps invites, tickets and failed guesses in in-process tables and answers RelayStore's calls
 * from them. Lookups by id and joins go through live(), which expires what is due before it hands
 * out a pointer into the book; callers outside get a copy instead. No coroutine here awaits
 * anything, so a check and the change that follows it cannot be interleaved with other work on the
 * same thread. The times passed to the tables come from steady_clock, so setting the wall clock
 * does not shift them.
 */
#include "MemoryStore.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Wrong codes are limited per client and in total; for links the total is given as 0, which leaves
// only the limit per client. Both counters share one failure window.
MemoryStore::MemoryStore(const RelayServerOptions& options)
    : invites_(InviteBook::Limits{options.inviteLifetime, options.maxInvitesPerAccount,
                                  options.invitesPerMinute}),
      tickets_(ConnectTickets::Limits{options.ticketLifetime, options.maxTicketsPerAccount,
                                      options.maxTickets}),
      failures_(options.maxFailedCodes, options.maxFailedCodesTotal, options.failureWindow),
      linkFailures_(options.maxFailedLinks, 0, options.failureWindow) {}

asio::awaitable<bool> MemoryStore::blocked(Guess guess, std::string clientKey) {
  co_return counter(guess).blocked(clientKey, Clock::now());
}

asio::awaitable<void> MemoryStore::failed(Guess guess, std::string clientKey) {
  counter(guess).failed(clientKey, Clock::now());
  co_return;
}

// Takes a snapshot: later changes in the book, such as a join or an expiry, do not show in it.
RelayStore::Invite MemoryStore::copy(const InviteBook::Invite& invite) {
  Invite out;
  out.id = invite.id;
  out.code = invite.code;
  out.link = invite.link;
  out.viewerKey = invite.viewerKey;
  // The token itself serves as the key, matching keyOf(), so the result can be passed on to
  // issueTicket().
  out.accountKey = invite.account.token;
  out.name = invite.account.name;
  out.email = invite.account.email;
  out.provider = invite.account.provider;
  out.purpose = invite.purpose;
  out.agentJoined = invite.agent.joined;
  out.viewerJoined = invite.viewer.joined;
  return out;
}

asio::awaitable<RelayStore::Created> MemoryStore::createInvite(RelayAccount account,
                                                               std::optional<std::string> purpose,
                                                               std::string publicSite) {
  Created created;
  const InviteBook::Invite* invite =
      invites_.create(account, std::move(purpose), publicSite, created.refusal);
  // A null result means refusal; create() has then reported the reason through created.refusal.
  if (invite) created.invite = copy(*invite);
  co_return created;
}

// The pointer leads into invites_, so use it before anything else changes the book, and do not
// hold it across a suspension.
InviteBook::Invite* MemoryStore::live(const std::string& id) {
  const auto now = Clock::now();
  invites_.expire(now);
  InviteBook::Invite* invite = invites_.byId(id);
  // Checked against the same `now` as the expiry above; an invite whose deadline equals `now`
  // still counts as live.
  return invite && invite->expires >= now ? invite : nullptr;
}

asio::awaitable<std::optional<RelayStore::Invite>> MemoryStore::inviteById(std::string id) {
  const InviteBook::Invite* invite = live(id);
  co_return invite ? std::optional(copy(*invite)) : std::nullopt;
}

asio::awaitable<std::optional<RelayStore::Invite>> MemoryStore::inviteByCode(std::string code) {
  invites_.expire(Clock::now());
  const InviteBook::Invite* byCode = invites_.byCode(code);
  const InviteBook::Invite* invite = byCode ? live(byCode->id) : nullptr;
  co_return invite ? std::optional(copy(*invite)) : std::nullopt;
}

// Runs no expiry of its own and answers from the book as it stands, so ask after inviteById(),
// which does run one.
asio::awaitable<bool> MemoryStore::expiredRecently(std::string id) {
  co_return invites_.expiredRecently(id);
}

// The unnamed argument says where the side is held, which has no use with a single process.
asio::awaitable<bool> MemoryStore::join(std::string id, Side side, std::string) {
  InviteBook::Invite* invite = live(id);
  // The first claim of a side wins: a second agent gets false, while the viewer's slot can still
  // be claimed. An expired or unknown id also gives false.
  if (!invite || invite->slot(side).joined) co_return false;
  invite->slot(side).joined = true;
  co_return true;
}

asio::awaitable<RelayStore::Ticket> MemoryStore::issueTicket(std::string accountKey) {
  Ticket ticket;
  ticket.ticket = tickets_.issue(accountKey, Clock::now(), ticket.refusal);
  co_return ticket;
}

asio::awaitable<std::optional<std::string>> MemoryStore::redeemTicket(std::string ticket) {
  co_return tickets_.redeem(ticket, Clock::now());
}

void MemoryStore::tidy() {
  invites_.expire(Clock::now());
  tickets_.expire(Clock::now());
}

void MemoryStore::housekeeping() {
  // One reading of the clock serves all four tables, so they are cleared against the same moment.
  const auto now = Clock::now();
  failures_.prune(now);
  linkFailures_.prune(now);
  invites_.prune(now);
  tickets_.expire(now);
}

void MemoryStore::count(RelayServer::Tables& t) const {
  t.invites = invites_.size();
  t.inviteAccounts = invites_.accounts();
  // A client key present in both counters counts twice here.
  t.failureKeys = failures_.keys() + linkFailures_.keys();
  t.tickets = tickets_.size();
  t.ticketAccounts = tickets_.accounts();
}
