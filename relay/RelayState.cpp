/*
 * Keeps the tables a relay's links share and runs each link from registration to close. `track`
 * registers a link and starts its timer, `pairUp` joins two waiting links, `announce` tells them,
 * and `follow` reads one link's frames and passes them to its partner until either side ends, then
 * clears what the link held. Hosts and invites wait in separate tables, and a `Claim` marks an
 * invite side whose link is not in `pending` yet. The tables have no locks: steps between two
 * `co_await`s run undivided on the one thread, and whatever was looked up before a `co_await` must
 * be looked up again after it.
 */
#include "RelayState.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MemoryStore.hpp"
#include "RedisStore.hpp"
#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "e2e/Crypto.hpp"
#include "e2e/HostProof.hpp"
#include "relay/CloseCodes.hpp"
#include "relay/HostProofWire.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// Descriptors kept back from the connection cap for the listening socket, the event loop,
// the reserve, files being read and standard streams.
constexpr rlim_t kDescriptorMargin = 32;
// Unless told otherwise, waiting host links may take this fraction of the connection cap.
constexpr std::size_t kHostShare = 4;
// Unless told otherwise, one account may hold this share of the relay's message budget.
constexpr std::size_t kAccountShares = 8;

// Works from the soft descriptor limit when nothing is configured: 1024 gives 992, while a limit
// of 64 or less is halved, so that taking off the margin can't leave next to nothing. An unlimited
// or unreadable limit gives 65536.
std::size_t connectionCap(std::size_t configured) {
  if (configured != 0) return configured;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return limit.rlim_cur > 2 * kDescriptorMargin ? limit.rlim_cur - kDescriptorMargin
                                                : limit.rlim_cur / 2;
}

// Built by a plain function: GCC 12 cannot keep a braced list alive across a co_await in the
// same expression.
json typed(std::string_view type) { return json{{"type", type}}; }

// Checks the type first because `get<std::string>` throws on a number or object; a wrongly typed
// field thus counts as missing.
std::optional<std::string> text(const json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A Redis address that doesn't parse throws `std::invalid_argument`, which leaves through the
// constructor of `State`.
std::unique_ptr<RelayStore> makeStore(asio::io_context& io, const RelayServerOptions& options) {
  if (!options.redis) return std::make_unique<MemoryStore>(options);
  std::string error;
  auto address = RedisConnection::parse(*options.redis, error);
  if (!address) throw std::invalid_argument(error);
  return std::make_unique<RedisStore>(
      options, std::make_shared<RedisConnection>(io, std::move(*address), options.log,
                                                 options.redisTimeout));
}

}  // namespace

// The initializers read the member `options`, since `o` has been moved from. Derived limits follow
// the configured ones: a connection cap of 992 gives 248 waiting hosts, never fewer than one, and
// the default 512 MiB budget gives each account 64 MiB.
RelayServer::State::State(asio::io_context& context, RelayServerOptions o)
    : io(context),
      options(std::move(o)),
      acceptor(context),
      internalAcceptor(context),
      store(makeStore(context, options)),
      connections(std::make_shared<relayLimits::ConnectionTable>(
          connectionCap(options.maxConnections), options.maxConnectionsPerClient)),
      waitingHosts(std::make_shared<HostQuota>(
          options.maxWaitingHosts != 0
              ? options.maxWaitingHosts
              : std::max<std::size_t>(1, connectionCap(options.maxConnections) / kHostShare),
          options.maxWaitingHostsPerClient)),
      budget(options.bufferBudget, options.accountBufferBudget != 0
                                       ? options.accountBufferBudget
                                       : options.bufferBudget / kAccountShares) {
  // A failed open leaves a negative value, which the destructor checks for before closing.
  reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (options.downloads) downloads.emplace(*options.downloads);
  if (options.web) web.emplace(*options.web);
  siteGiven = !options.publicSite.empty();
  // Only instances that share Redis need to be told apart, so without Redis an id that isn't
  // configured stays empty.
  instanceId = !options.instanceId.empty() ? options.instanceId
               : options.redis.has_value()
                   ? relayLimits::randomText(12, "abcdefghijklmnopqrstuvwxyz0123456789")
                   : std::string();
}

RelayServer::State::~State() {
  if (reserveFd >= 0) ::close(reserveFd);
}

void RelayServer::State::log(const std::string& line) const {
  if (options.log) options.log(line);
}

// The prefix must match exactly, case and single space included. The pointer returned points into
// `options.accounts`, so it holds only while that vector is unchanged.
const RelayAccount* RelayServer::State::account(std::string_view authorization) const {
  constexpr std::string_view bearer = "Bearer ";
  if (authorization.substr(0, bearer.size()) != bearer) return nullptr;
  return accountByToken(authorization.substr(bearer.size()));
}

const RelayAccount* RelayServer::State::accountByToken(std::string_view token) const {
  for (const auto& a : options.accounts) {
    // Tokens are compared in constant time: this is a credential check.
    if (crypto::equalConstantTime(bytes::of(a.token), bytes::of(token))) return &a;
  }
  return nullptr;
}

// Keys aren't kept with the accounts: each is worked out again through the store, so the
// comparison uses the same form of key that the store uses.
const RelayAccount* RelayServer::State::accountByKey(std::string_view key) const {
  for (const auto& a : options.accounts) {
    if (crypto::equalConstantTime(bytes::of(store->keyOf(a)), bytes::of(key))) return &a;
  }
  return nullptr;
}

// Compares text, so a configured proxy must be spelled exactly as the peer address is printed.
bool RelayServer::State::trustedProxy(const std::string& peerAddress) const {
  return std::find(options.trustedProxies.begin(), options.trustedProxies.end(), peerAddress) !=
         options.trustedProxies.end();
}

// The header counts only when the direct peer is a trusted proxy; from anyone else it is ignored.
// With "A, B" from a trusted proxy the client is B.
std::string RelayServer::State::clientOf(const std::string& peerAddress,
                                         std::string_view forwardedFor) const {
  if (forwardedFor.empty() || !trustedProxy(peerAddress)) return peerAddress;
  // The proxy appends the address it saw last; anything before it the client may have written.
  const auto comma = forwardedFor.rfind(',');
  std::string_view last =
      comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  // Parsing and printing again gives one spelling per address, so an IPv6 client written in two
  // ways is still one client. Text that isn't an address falls back to the peer's own.
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(last), ec);
  return ec ? peerAddress : address.to_string();
}

// The deadline is fixed once, so keep-alives don't extend it. With the defaults the loop wakes
// every 30 s and closes the link after 900 s.
void RelayServer::State::track(const std::shared_ptr<RelayPeer>& peer) {
  peers[peer.get()] = peer;
  // One timer per link: keep-alives on a waiting host link, and the end of an unpaired wait.
  // It holds the link weakly and is cancelled when the link ends, so a closed link leaves
  // nothing behind.
  peer->timer = std::make_shared<asio::steady_timer>(io);
  asio::co_spawn(
      io,
      [self = shared_from_this(), weak = std::weak_ptr<RelayPeer>(peer),
       timer = peer->timer]() -> asio::awaitable<void> {
        const auto deadline = Clock::now() + self->options.unpairedTimeout;
        for (;;) {
          const auto next = std::min(deadline, Clock::now() + self->options.keepAlive);
          timer->expires_at(next);
          boost::system::error_code ec;
          co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
          auto link = weak.lock();
          // Cancelling a timer that has already expired gives no error, so `ended` and `paired`
          // are checked as well as `ec`.
          if (ec || !link || link->ended || link->paired) co_return;
          if (Clock::now() >= deadline) {
            self->log("closed " + link->role + " link: nobody joined in time");
            co_await link->closeWith(CloseCode::normal, "Nobody joined in time.");
            co_return;
          }
          if (link->role == "host" && !co_await link->writeJson(typed("keepalive"))) co_return;
        }
      },
      asio::detached);
}

// Has no `co_await`, so no other coroutine sees one link paired and the other not. Cancelling the
// timers ends the unpaired wait, and resetting `waitingPlace` gives up the place among waiting
// hosts. The messages are only handed back, for `announce` to write.
RelayPairing RelayServer::State::pairUp(std::shared_ptr<RelayPeer> first,
                                        std::shared_ptr<RelayPeer> second, json toFirst,
                                        json toSecond) {
  for (const auto& [one, other] : {std::pair{first, second}, std::pair{second, first}}) {
    one->partner = other;
    one->paired = true;
    one->waitingPlace.reset();
    one->allowLargeMessages();
    if (one->timer) one->timer->cancel();
  }
  log("paired " + first->role + " with " + second->role);
  return {std::move(first), std::move(second), std::move(toFirst), std::move(toSecond)};
}

asio::awaitable<void> RelayServer::State::announce(RelayPairing pairing) {
  co_await pairing.first->writeJson(pairing.toFirst);
  co_await pairing.second->writeJson(pairing.toSecond);
}

// Each call makes a new ephemeral key and nonce, so a proof recorded from an earlier link doesn't
// fit. A failed proof closes the link here; a challenge that can't be written just returns false.
asio::awaitable<bool> RelayServer::State::challengeHost(std::shared_ptr<RelayPeer> peer,
                                                        std::string secret) {
  const E2E::PrivateKey ephemeral = E2E::newKey();
  const E2E::PublicKey ephemeralPub = E2E::publicBytes(ephemeral);
  const crypto::Bytes nonce = crypto::randomBytes(32);
  json challenge = typed(hostProofWire::kChallenge);
  challenge["key"] = base64::encode(ephemeralPub);
  challenge["nonce"] = base64::encode(nonce);
  if (!co_await peer->writeJson(challenge)) co_return false;

  // The answer must come within the time-out; the watchdog closes the link rather than
  // cancelling the read, which would leave the stream unusable for the close.
  auto watchdog = std::make_shared<asio::steady_timer>(io, options.authTimeout);
  // Cancelling the timer after the read runs this handler with an error, which does nothing. The
  // link is held weakly, and `closeSoon` accepts the null left when it has gone.
  watchdog->async_wait([weak = std::weak_ptr<RelayPeer>(peer),
                        self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->closeSoon(weak.lock(), CloseCode::policyViolation, "");
  });
  const auto frame = co_await peer->read();
  watchdog->cancel();
  bool proven = false;
  if (frame && !frame->binary) {
    const std::string_view textFrame(reinterpret_cast<const char*>(frame->data.data()),
                                     frame->data.size());
    const auto answer = jsonInput::object(textFrame, 4096);
    const auto key = answer ? text(*answer, "key") : std::nullopt;
    const auto proof = answer ? text(*answer, "proof") : std::nullopt;
    const auto keyBytes = key ? base64::decode(*key) : std::nullopt;
    const auto proofBytes = proof ? base64::decode(*proof) : std::nullopt;
    // The order matters: the checks on the left guard the optionals dereferenced further right.
    // The key must match the link's `secret` and the proof must hold for that key; either alone
    // would let a host show a key it doesn't own or prove an unrelated one.
    proven = answer && text(*answer, "type") == hostProofWire::kProof && keyBytes && proofBytes &&
             crypto::equalConstantTime(bytes::of(E2E::hostSecret(*keyBytes)), bytes::of(secret)) &&
             E2E::checkHostProof(ephemeral, nonce, *keyBytes, *proofBytes);
  }
  if (!proven) {
    log("closed host link: its key proof did not hold");
    co_await peer->closeWith(CloseCode::policyViolation,
                             "This computer couldn't prove that it holds its key.");
  }
  co_return proven;
}

asio::awaitable<void> RelayServer::State::noteHostNow(std::string computer) {
  if (!options.redis || computer.empty()) co_return;
  auto self = shared_from_this();
  try {
    // Looks at `hosts` when it runs, not when it was scheduled, so a link that left or arrived in
    // between is reported as it is now.
    if (hosts.has(computer)) {
      co_await store->hostWaiting(computer, instanceId, hostLifetime(), hosts.hasProven(computer));
    } else {
      co_await store->hostGone(computer, instanceId);
    }
  } catch (const RelayStore::Unavailable& e) {
    log(std::string("could not note a waiting computer: ") + e.what());
  }
}

void RelayServer::State::noteHost(const std::string& computer) {
  if (!options.redis || computer.empty()) return;
  asio::co_spawn(io, noteHostNow(computer), asio::detached);
}

// The links pushed out are closed in coroutines of their own, so the new link doesn't wait for
// their closes. The store isn't told here.
void RelayServer::State::waitForViewer(const std::shared_ptr<RelayPeer>& peer) {
  for (auto& pushedOut : hosts.add(peer)) {
    log("closed host link: a newer link of its computer took its place");
    closeSoon(std::move(pushedOut), CloseCode::normal, "");
  }
}

// Counts rather than flags the claim, since one side may be claimed more than once at a time. The
// state is held weakly, so a claim may outlive it.
RelayServer::State::Claim::Claim(State& state, std::string id, InviteBook::Side side)
    : state_(state.weak_from_this()), id_(std::move(id)), side_(side) {
  ++state.claims[id_].of(side_);
}

// Works once; later calls do nothing. If waiters remain, the entry stays, and the last of them to
// leave erases it in `awaitClaimed`.
void RelayServer::State::Claim::settle() {
  if (settled_) return;
  settled_ = true;
  const auto state = state_.lock();
  if (!state) return;
  const auto it = state->claims.find(id_);
  if (it == state->claims.end()) return;
  Claims& entry = it->second;
  --entry.of(side_);
  // Cancelling only queues the waiters' wake-ups, so none of them changes this list during the
  // loop. Each then checks for itself whether the link arrived.
  for (const auto& weak : entry.waiters) {
    if (const auto timer = weak.lock()) timer->cancel();
  }
  if (entry.agent == 0 && entry.viewer == 0 && entry.waiters.empty()) state->claims.erase(it);
}

// True once the side's link is in `pending` and live; false at once when nobody is claiming that
// side or four others already wait, and otherwise when `joinWait` runs out. A wake-up without the
// link loops again under the same deadline.
asio::awaitable<bool> RelayServer::State::awaitClaimed(std::string id, InviteBook::Side side) {
  // Another instance's links only come with the cluster secret, but each one waiting holds a
  // connection, so a few per invite at most (one is all a real pairing needs).
  constexpr std::size_t kMaxWaiters = 4;
  auto self = shared_from_this();
  const auto deadline = Clock::now() + options.joinWait;
  for (;;) {
    if (const auto it = pending.find(id); it != pending.end()) {
      if (const auto link = it->second.slot(side).lock(); link && !link->ended) co_return true;
    }
    const auto it = claims.find(id);
    if (it == claims.end() || it->second.of(side) == 0 || Clock::now() >= deadline ||
        it->second.waiters.size() >= kMaxWaiters) {
      co_return false;
    }
    auto timer = std::make_shared<asio::steady_timer>(io, deadline);
    it->second.waiters.push_back(timer);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The entry may have been erased during the wait, so `it` can't be reused. This waiter's timer
    // must go before the next round, or it would count towards `kMaxWaiters` itself.
    if (const auto again = claims.find(id); again != claims.end()) {
      Claims& entry = again->second;
      std::erase_if(entry.waiters, [&](const auto& weak) {
        const auto held = weak.lock();
        return !held || held == timer;
      });
      if (entry.agent == 0 && entry.viewer == 0 && entry.waiters.empty()) claims.erase(again);
    }
  }
}

// Clears the leaving link's slot and any expired one, but keeps a live link on the other side; the
// entry goes once both are empty.
void RelayServer::State::leaveInvite(const RelayPeer& peer) {
  const auto it = pending.find(peer.inviteId);
  if (it == pending.end()) return;
  for (auto* slot : {&it->second.agent, &it->second.viewer}) {
    if (const auto link = slot->lock(); !link || link.get() == &peer) slot->reset();
  }
  if (it->second.agent.expired() && it->second.viewer.expired()) pending.erase(it);
}

// Runs once per link, so a session has two of these, one for each direction. Every way out of the
// loop leads to the same clean-up below.
asio::awaitable<void> RelayServer::State::follow(std::shared_ptr<RelayPeer> peer,
                                                 bool fromAgentSide) {
  for (;;) {
    auto frame = co_await peer->read();
    if (!frame) break;
    auto partner = peer->partner.lock();
    if (!partner) {
      // `paired` stays true after the partner is reset, which tells a finished session from a link
      // that never had one. Reading on discards frames until the close ends the read.
      if (peer->paired) continue;  // the partner has gone; this link's close is on its way
      // Nothing but the relay's own exchange happens before pairing: a link that sends is not
      // a client of ours, and holding what it sends is how memory runs out.
      log("closed " + peer->role + " link: it sent before it was paired");
      co_await peer->closeWith(CloseCode::policyViolation, "");
      break;
    }
    relayLimits::ByteBudget::Refusal refusal{};
    // The bytes are charged to the sender's account, and `held` lives until the partner's write
    // has finished.
    const auto held = budget.take(peer->account, frame->data.size(), refusal);
    if (!held) {
      log("closed " + peer->role +
          (refusal == relayLimits::ByteBudget::Refusal::account
               ? " link: its account's sessions hold too many messages"
               : " link: the relay holds too many messages"));
      co_await peer->closeWith(CloseCode::tryAgainLater, "");
      break;
    }
    if (!co_await pass(*partner, std::move(*frame), fromAgentSide)) break;
  }
  // Set before anything can suspend, so the timer loop and `awaitClaimed` don't take this link for
  // a live one while it closes.
  peer->ended = true;
  peer->waitingPlace.reset();
  if (peer->timer) peer->timer->cancel();
  if (!peer->hostId.empty() && !peer->paired) {
    // Removal comes first because `noteHostNow` looks in `hosts`: if another link of the computer
    // still waits, the computer stays noted, otherwise it is reported gone.
    hosts.remove(*peer);
    noteHost(peer->hostId);
  }
  if (!peer->inviteId.empty() && !peer->paired) leaveInvite(*peer);
  peers.erase(peer.get());
  // Both directions are cut before the close, so when the partner's own `follow` ends it finds no
  // partner and doesn't try to end this session again.
  if (auto partner = peer->partner.lock()) {
    partner->partner.reset();
    peer->partner.reset();
    log("closed " + peer->role + " link; ending its partner's session");
    co_await partner->closeWith(CloseCode::normal, "The session ended.");
  } else {
    log("closed " + peer->role + " link");
  }
  co_await peer->closeWith(CloseCode::normal, "");
}

// Waiting for the partner's write before reading on is the back-pressure: a slow partner stops
// us reading from a fast one, so at most one frame per direction is buffered.
asio::awaitable<bool> RelayServer::State::pass(RelayPeer& partner, RelayFrame frame,
                                               bool fromAgentSide) {
  // With a tap, an empty result drops the frame yet returns true, so the session goes on; the
  // first failed write skips the rest and ends it.
  if (!tap) co_return co_await partner.write(frame.binary, frame.data);
  const std::vector<RelayFrame> delivered = tap->passing(fromAgentSide, std::move(frame));
  for (const RelayFrame& each : delivered) {
    if (!co_await partner.write(each.binary, each.data)) co_return false;
  }
  co_return true;
}

// Lets code that can't `co_await` start a close. The coroutine owns the link and the reason text,
// so both last until the close is done.
void RelayServer::State::closeSoon(std::shared_ptr<RelayPeer> peer, std::uint16_t code,
                                   std::string reason) {
  if (!peer) return;
  asio::co_spawn(
      io,
      [peer = std::move(peer), code, reason = std::move(reason)]() -> asio::awaitable<void> {
        co_await peer->closeWith(code, reason);
      },
      asio::detached);
}

// Ends every accepted link with a normal close. Partners are parted first, so that each end
// hears this close rather than its partner's "The session ended.".
void RelayServer::State::endSessions() {
  std::vector<std::shared_ptr<RelayPeer>> live;
  for (const auto& [key, weak] : peers) {
    if (auto peer = weak.lock()) live.push_back(std::move(peer));
  }
  peers.clear();
  for (const auto& peer : live) peer->partner.reset();
  for (auto& peer : live) closeSoon(std::move(peer), CloseCode::normal, "");
}

void RelayServer::State::startHousekeeping() {
  asio::co_spawn(
      io,
      [weak = weak_from_this()]() -> asio::awaitable<void> {
        for (;;) {
          auto self = weak.lock();
          if (!self || self->stopped) co_return;
          asio::steady_timer timer(self->io, self->options.housekeeping);
          // Let go before the sleep, so that this loop doesn't keep the state alive; once the
          // state is gone, the next wake-up ends the loop.
          self.reset();
          boost::system::error_code ec;
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          self = weak.lock();
          if (!self || self->stopped) co_return;
          self->store->housekeeping();
          // `follow` erases its own link's entry; this catches links destroyed without reaching
          // that point.
          std::erase_if(self->peers, [](const auto& entry) { return entry.second.expired(); });
          // Large messages are kept in the heap for speed (memory::keepLargeBuffersInHeap), so
          // what a burst of links left free is handed back here.
          malloc_trim(0);
        }
      },
      asio::detached);
}
