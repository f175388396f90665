#include "RedisStore.hpp"

#include <algorithm>
#include <chrono>

#include "RelayLimits.hpp"
#include "base/Base64.hpp"
#include "base/Bytes.hpp"
#include "e2e/Crypto.hpp"
#include "unattended/Unattended.hpp"

namespace asio = boost::asio;
using Reply = RedisConnection::Reply;

namespace {

constexpr std::string_view kIdAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ23456789";
constexpr std::string_view kDigits = "0123456789";
constexpr int kCreateTries = 8;

// Milliseconds of the wall clock: the one clock that instances on different machines share.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A lifetime in milliseconds as Redis takes it: at least one (a zero lifetime, which tests use
// for "expired at once", is an error to SET PX and a deletion to PEXPIRE).
template <typename Duration>
std::string ms(Duration d) {
  const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return std::to_string(count < 1 ? 1 : count);
}

std::string hashed(std::string_view text) { return hex::lower(crypto::sha256(bytes::of(text))); }

// KEYS: invite, code, seen (kept an hour past the invite, so that its page can say it expired), the
// account's live invites, its recent requests. ARGV: now, lifetime, live cap, per-minute cap, id,
// then the invite's fields. 0: made; 1: too many live; 2: too fast; 3: the id or code is taken (try
// others).
constexpr const char* kCreate = R"(
local now = tonumber(ARGV[1]); local life = tonumber(ARGV[2])
redis.call('ZREMRANGEBYSCORE', KEYS[4], '-inf', now)
redis.call('ZREMRANGEBYSCORE', KEYS[5], '-inf', now - 60000)
local live = redis.call('ZCARD', KEYS[4])
if live >= tonumber(ARGV[3]) then return 1 end
if redis.call('ZCARD', KEYS[5]) >= tonumber(ARGV[4]) then return 2 end
if redis.call('EXISTS', KEYS[1]) == 1 or redis.call('EXISTS', KEYS[2]) == 1 or
   redis.call('EXISTS', KEYS[3]) == 1 then return 3 end
redis.call('ZADD', KEYS[5], now, ARGV[5])
redis.call('PEXPIRE', KEYS[5], 60000)
-- A lifetime of 0 (tests' "expired at once") keeps only "seen".
if life <= 0 then
  redis.call('SET', KEYS[3], '1', 'PX', 3600000)
  return 0
end
redis.call('HSET', KEYS[1], unpack(ARGV, 6))
redis.call('PEXPIRE', KEYS[1], life)
redis.call('SET', KEYS[2], ARGV[5], 'PX', life)
redis.call('SET', KEYS[3], '1', 'PX', life + 3600000)
redis.call('ZADD', KEYS[4], now + life, ARGV[5])
redis.call('PEXPIRE', KEYS[4], life)
return 0
)";

// KEYS: the code. The invite's fields, or an empty list.
constexpr const char* kByCode = R"(
local id = redis.call('GET', KEYS[1])
if not id then return {} end
return redis.call('HGETALL', 'qm:inv:' .. id)
)";

// KEYS: the invite; ARGV: the side, the instance that holds it, the other side. Notes the side
// as the last to claim when the other has claimed before. 1 for the one caller that claims
// the side.
constexpr const char* kJoin = R"(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
if redis.call('HSETNX', KEYS[1], ARGV[1], ARGV[2]) == 0 then return 0 end
if redis.call('HEXISTS', KEYS[1], ARGV[3]) == 1 then redis.call('HSET', KEYS[1], 'last', ARGV[1]) end
return 1
)";

// KEYS: the client's failures, its hold, everyone's failures; ARGV: now, window, total.
constexpr const char* kBlocked = R"(
local now = tonumber(ARGV[1]); local w = tonumber(ARGV[2]); local total = tonumber(ARGV[3])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - w)
local held = tonumber(redis.call('HGET', KEYS[2], 'until') or '0')
if held > now then return 1 end
if total <= 0 or redis.call('ZCARD', KEYS[1]) == 0 then return 0 end
redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', now - w)
if redis.call('ZCARD', KEYS[3]) >= total then return 1 end
return 0
)";

// As kBlocked; ARGV: now, window, per client, total, a unique member, the most strikes.
// A client that uses up its failures is held for a window, twice as long at each strike.
constexpr const char* kFailed = R"(
local now = tonumber(ARGV[1]); local w = tonumber(ARGV[2])
local per = tonumber(ARGV[3]); local total = tonumber(ARGV[4])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - w)
local strikes = tonumber(redis.call('HGET', KEYS[2], 'strikes') or '0')
if strikes > 0 and tonumber(redis.call('HGET', KEYS[2], 'forget') or '0') <= now then
  strikes = 0
end
redis.call('ZADD', KEYS[1], now, ARGV[5])
redis.call('PEXPIRE', KEYS[1], w)
if total > 0 then
  redis.call('ZADD', KEYS[3], now, ARGV[5])
  redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', now - w)
  local over = redis.call('ZCARD', KEYS[3]) - total
  if over > 0 then redis.call('ZPOPMIN', KEYS[3], over) end
  redis.call('PEXPIRE', KEYS[3], w)
end
if redis.call('ZCARD', KEYS[1]) < per then return 0 end
strikes = math.min(strikes + 1, tonumber(ARGV[6]))
local hold = w * math.pow(2, strikes - 1)
redis.call('HSET', KEYS[2], 'strikes', strikes, 'until', now + hold, 'forget', now + 2 * hold)
redis.call('PEXPIRE', KEYS[2], math.floor(2 * hold))
redis.call('DEL', KEYS[1])
return 1
)";

// KEYS: the ticket, the account's tickets, everyone's; ARGV: now, lifetime, per account,
// total, the ticket's hash, the account. 0: issued; 1: too many of the account's; 2: in total.
constexpr const char* kIssue = R"(
local now = tonumber(ARGV[1]); local life = tonumber(ARGV[2])
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', now)
if redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[3]) then return 1 end
if redis.call('ZCARD', KEYS[3]) >= tonumber(ARGV[4]) then return 2 end
redis.call('SET', KEYS[1], ARGV[6], 'PX', life)
redis.call('ZADD', KEYS[2], now + life, ARGV[5])
redis.call('PEXPIRE', KEYS[2], life)
redis.call('ZADD', KEYS[3], now + life, ARGV[5])
redis.call('PEXPIRE', KEYS[3], life)
return 0
)";

// KEYS: the ticket, everyone's tickets; ARGV: the ticket's hash. The account, once.
constexpr const char* kRedeem = R"(
local account = redis.call('GET', KEYS[1])
if not account then return false end
redis.call('DEL', KEYS[1])
redis.call('ZREM', 'qm:tks:' .. account, ARGV[1])
redis.call('ZREM', KEYS[2], ARGV[1])
return account
)";

const char* fieldOf(RelayStore::Side side) {
  return side == RelayStore::Side::agent ? "agent" : "viewer";
}

std::string guessName(RelayStore::Guess guess) {
  return guess == RelayStore::Guess::code ? "code" : "link";
}

}  // namespace

RedisStore::RedisStore(const RelayServerOptions& options, std::shared_ptr<RedisConnection> redis)
    : options_(options), redis_(std::move(redis)) {}

std::string RedisStore::keyOf(const RelayAccount& account) const { return hashed(account.token); }

asio::awaitable<Reply> RedisStore::run(std::vector<std::string> args) {
  Reply reply = co_await redis_->command(std::move(args));
  if (reply.type == Reply::Type::error) throw Unavailable("Redis refused a command: " + reply.text);
  co_return reply;
}

asio::awaitable<bool> RedisStore::blocked(Guess guess, std::string clientKey) {
  const std::string g = guessName(guess);
  const int total = guess == Guess::code ? options_.maxFailedCodesTotal : 0;
  std::vector<std::string> command{"EVAL",
                                   kBlocked,
                                   "3",
                                   "qm:fail:" + g + ":" + clientKey,
                                   "qm:hold:" + g + ":" + clientKey,
                                   "qm:fail:" + g,
                                   std::to_string(nowMs()),
                                   ms(options_.failureWindow),
                                   std::to_string(total)};
  const Reply reply = co_await run(std::move(command));
  co_return reply.integer == 1;
}

asio::awaitable<void> RedisStore::failed(Guess guess, std::string clientKey) {
  const std::string g = guessName(guess);
  const bool code = guess == Guess::code;
  std::vector<std::string> command{
      "EVAL",
      kFailed,
      "3",
      "qm:fail:" + g + ":" + clientKey,
      "qm:hold:" + g + ":" + clientKey,
      "qm:fail:" + g,
      std::to_string(nowMs()),
      ms(options_.failureWindow),
      std::to_string(code ? options_.maxFailedCodes : options_.maxFailedLinks),
      std::to_string(code ? options_.maxFailedCodesTotal : 0),
      relayLimits::randomText(16, kIdAlphabet),
      std::to_string(relayLimits::FailureCounter::kMaxStrikes)};
  co_await run(std::move(command));
}

asio::awaitable<RelayStore::Created> RedisStore::createInvite(RelayAccount account,
                                                              std::optional<std::string> purpose,
                                                              std::string publicSite) {
  const std::string accountKey = keyOf(account);
  for (int attempt = 0; attempt < kCreateTries; ++attempt) {
    Invite invite;
    invite.id = relayLimits::randomText(10, kIdAlphabet);
    invite.code = relayLimits::randomText(9, kDigits);
    invite.viewerKey = Unattended::newSecret();
    invite.link = publicSite + "/s/" + invite.id;
    invite.accountKey = accountKey;
    invite.name = account.name;
    invite.email = account.email;
    invite.provider = account.provider;
    invite.purpose = purpose;
    std::vector<std::string> args{"EVAL",
                                  kCreate,
                                  "5",
                                  "qm:inv:" + invite.id,
                                  "qm:code:" + invite.code,
                                  "qm:seen:" + invite.id,
                                  "qm:acct:" + accountKey + ":live",
                                  "qm:acct:" + accountKey + ":rate",
                                  std::to_string(nowMs()),
                                  std::to_string(options_.inviteLifetime.count() * 1000),
                                  std::to_string(options_.maxInvitesPerAccount),
                                  std::to_string(options_.invitesPerMinute),
                                  invite.id,
                                  "id",
                                  invite.id,
                                  "code",
                                  invite.code,
                                  "link",
                                  invite.link,
                                  "key",
                                  invite.viewerKey,
                                  "account",
                                  accountKey,
                                  "name",
                                  invite.name,
                                  "email",
                                  invite.email,
                                  "provider",
                                  invite.provider};
    if (purpose) {
      args.push_back("purpose");
      args.push_back(*purpose);
    }
    const Reply reply = co_await run(std::move(args));
    Created created;
    if (reply.integer == 0) {
      created.invite = std::move(invite);
      co_return created;
    }
    if (reply.integer == 1 || reply.integer == 2) {
      created.refusal =
          reply.integer == 1 ? InviteBook::Refusal::tooManyLive : InviteBook::Refusal::tooFast;
      co_return created;
    }
  }
  throw Unavailable("no free invite id or code was found");
}

std::optional<RelayStore::Invite> RedisStore::inviteOf(const Reply& reply) {
  if (reply.type != Reply::Type::array || reply.elements.empty()) return std::nullopt;
  Invite invite;
  for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
    const std::string& name = reply.elements[i].text;
    const std::string& value = reply.elements[i + 1].text;
    if (name == "id") invite.id = value;
    if (name == "code") invite.code = value;
    if (name == "link") invite.link = value;
    if (name == "key") invite.viewerKey = value;
    if (name == "account") invite.accountKey = value;
    if (name == "name") invite.name = value;
    if (name == "email") invite.email = value;
    if (name == "provider") invite.provider = value;
    if (name == "purpose") invite.purpose = value;
    if (name == "last") invite.last = value;
    if (name == "agent") {
      invite.agentJoined = true;
      invite.agentAt = value;
    }
    if (name == "viewer") {
      invite.viewerJoined = true;
      invite.viewerAt = value;
    }
  }
  // A hash that lost its fields is no invite.
  if (invite.id.empty() || invite.viewerKey.empty()) return std::nullopt;
  return invite;
}

asio::awaitable<std::optional<RelayStore::Invite>> RedisStore::inviteById(std::string id) {
  std::vector<std::string> command{"HGETALL", "qm:inv:" + id};
  co_return inviteOf(co_await run(std::move(command)));
}

asio::awaitable<std::optional<RelayStore::Invite>> RedisStore::inviteByCode(std::string code) {
  std::vector<std::string> command{"EVAL", kByCode, "1", "qm:code:" + code};
  co_return inviteOf(co_await run(std::move(command)));
}

asio::awaitable<bool> RedisStore::expiredRecently(std::string id) {
  // Asked once the invite was not found live: "seen" outlives it by an hour.
  std::vector<std::string> command{"EXISTS", "qm:seen:" + id};
  const Reply reply = co_await run(std::move(command));
  co_return reply.integer == 1;
}

asio::awaitable<bool> RedisStore::join(std::string id, Side side, std::string at) {
  std::vector<std::string> command{"EVAL",
                                   kJoin,
                                   "1",
                                   "qm:inv:" + id,
                                   fieldOf(side),
                                   at,
                                   fieldOf(side == Side::agent ? Side::viewer : Side::agent)};
  const Reply reply = co_await run(std::move(command));
  co_return reply.integer == 1;
}

asio::awaitable<RelayStore::Ticket> RedisStore::issueTicket(std::string accountKey) {
  Ticket ticket;
  std::string secret = Unattended::newSecret();  // 32 bytes from the system's CSPRNG
  const std::string hash = hashed(secret);
  std::vector<std::string> command{"EVAL",
                                   kIssue,
                                   "3",
                                   "qm:tk:" + hash,
                                   "qm:tks:" + accountKey,
                                   "qm:tks",
                                   std::to_string(nowMs()),
                                   ms(options_.ticketLifetime),
                                   std::to_string(options_.maxTicketsPerAccount),
                                   std::to_string(options_.maxTickets),
                                   hash,
                                   accountKey};
  const Reply reply = co_await run(std::move(command));
  if (reply.integer == 0) {
    ticket.ticket = std::move(secret);
  } else {
    ticket.refusal = reply.integer == 1 ? ConnectTickets::Refusal::tooManyForAccount
                                        : ConnectTickets::Refusal::tooManyInTotal;
  }
  co_return ticket;
}

asio::awaitable<std::optional<std::string>> RedisStore::redeemTicket(std::string ticket) {
  const std::string hash = hashed(ticket);
  std::vector<std::string> command{"EVAL", kRedeem, "2", "qm:tk:" + hash, "qm:tks", hash};
  const Reply reply = co_await run(std::move(command));
  if (reply.type != Reply::Type::string) co_return std::nullopt;
  co_return reply.text;
}

asio::awaitable<bool> RedisStore::healthy() {
  try {
    std::vector<std::string> command{"PING"};
    const Reply reply = co_await redis_->command(std::move(command));
    co_return reply.type == Reply::Type::status&& reply.text == "PONG";
  } catch (const Unavailable&) {
    co_return false;
  }
}

asio::awaitable<void> RedisStore::announce(std::string id, std::string address,
                                           std::chrono::milliseconds lifetime) {
  std::vector<std::string> command{"SET", "qm:instance:" + id, address, "PX", ms(lifetime)};
  co_await run(std::move(command));
}

asio::awaitable<std::optional<std::string>> RedisStore::textAt(std::string key) {
  std::vector<std::string> command{"GET", std::move(key)};
  const Reply reply = co_await run(std::move(command));
  if (reply.type != Reply::Type::string) co_return std::nullopt;
  co_return reply.text;
}

asio::awaitable<std::optional<std::string>> RedisStore::instanceAddress(std::string id) {
  co_return co_await textAt("qm:instance:" + id);
}

// KEYS: the computer's entry and its proven entry; ARGV: the instance, the lifetime, and "1"
// when a link there proved the computer's key. The proven entry names an instance with a
// proven link; an instance named there that no longer has one takes its name out.
constexpr const char* kHostWaiting = R"(
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
if ARGV[3] == '1' then
  redis.call('SET', KEYS[2], ARGV[1], 'PX', ARGV[2])
elseif redis.call('GET', KEYS[2]) == ARGV[1] then
  redis.call('DEL', KEYS[2])
end
return 0
)";

asio::awaitable<void> RedisStore::hostWaiting(std::string computer, std::string at,
                                              std::chrono::milliseconds lifetime, bool proven) {
  std::vector<std::string> command{
      "EVAL",       kHostWaiting,      "2", "qm:host:" + computer, "qm:host-proven:" + computer, at,
      ms(lifetime), proven ? "1" : "0"};
  co_await run(std::move(command));
}

// KEYS: the computer's entries; ARGV: the instance. Only the instance named in one removes
// it: the computer may have come back through another instance meanwhile.
constexpr const char* kHostGone = R"(
for _, key in ipairs(KEYS) do
  if redis.call('GET', key) == ARGV[1] then redis.call('DEL', key) end
end
return 0
)";

// KEYS: each computer's entry and proven entry in turn; ARGV: the instance, the lifetime, and
// one character per computer, "1" where its proven entry is kept too.
constexpr const char* kRefreshHosts = R"(
local function keep(key)
  local at = redis.call('GET', key)
  if at == ARGV[1] then
    redis.call('PEXPIRE', key, ARGV[2])
  elseif not at then
    redis.call('SET', key, ARGV[1], 'PX', ARGV[2])
  end
end
for i = 1, #KEYS / 2 do
  keep(KEYS[2 * i - 1])
  if string.sub(ARGV[3], i, i) == '1' then keep(KEYS[2 * i]) end
end
return 0
)";

asio::awaitable<void> RedisStore::refreshHosts(std::vector<std::string> computers, std::string at,
                                               std::chrono::milliseconds lifetime,
                                               std::vector<bool> proven) {
  // One pipeline for the round: 100,000 computers are 200 script calls, one round trip.
  std::vector<std::vector<std::string>> batch;
  for (std::size_t first = 0; first < computers.size(); first += kRefreshChunk) {
    const std::size_t n = std::min(kRefreshChunk, computers.size() - first);
    std::vector<std::string> command{"EVAL", kRefreshHosts, std::to_string(2 * n)};
    command.reserve(2 * n + 6);
    std::string flags;
    for (std::size_t i = first; i < first + n; ++i) {
      command.push_back("qm:host:" + computers[i]);
      command.push_back("qm:host-proven:" + computers[i]);
      flags += i < proven.size() && proven[i] ? '1' : '0';
    }
    command.push_back(at);
    command.push_back(ms(lifetime));
    command.push_back(std::move(flags));
    batch.push_back(std::move(command));
  }
  for (const Reply& reply : co_await redis_->pipeline(std::move(batch))) {
    if (reply.type == Reply::Type::error) {
      throw Unavailable("Redis refused a command: " + reply.text);
    }
  }
}

asio::awaitable<void> RedisStore::hostGone(std::string computer, std::string at) {
  std::vector<std::string> command{
      "EVAL", kHostGone, "2", "qm:host:" + computer, "qm:host-proven:" + computer, at};
  co_await run(std::move(command));
}

// KEYS: the computer's proven entry and its entry, the first that is there.
constexpr const char* kHostAt = R"(
return redis.call('GET', KEYS[1]) or redis.call('GET', KEYS[2])
)";

asio::awaitable<std::optional<std::string>> RedisStore::hostAt(std::string computer) {
  std::vector<std::string> command{"EVAL", kHostAt, "2", "qm:host-proven:" + computer,
                                   "qm:host:" + computer};
  const Reply reply = co_await run(std::move(command));
  if (reply.type != Reply::Type::string) co_return std::nullopt;
  co_return reply.text;
}

asio::awaitable<std::optional<std::string>> RedisStore::provenHostAt(std::string computer) {
  co_return co_await textAt("qm:host-proven:" + computer);
}
