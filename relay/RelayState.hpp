#pragma once

#include <algorithm>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "DownloadFolder.hpp"
#include "HostBook.hpp"
#include "InviteBook.hpp"
#include "RelayLimits.hpp"
#include "RelayPeer.hpp"
#include "RelayServer.hpp"
#include "RelayStore.hpp"
#include "WebFolder.hpp"

// Two links made partners, and what each is told about it.
struct RelayPairing {
  std::shared_ptr<RelayPeer> first, second;
  nlohmann::json toFirst, toSecond;
};

// Everything the relay knows, shared by its coroutines; what does not depend on the stream
// type (pairing, passing frames, the links' timers, the host key proof, housekeeping) is
// defined in RelayState.cpp, the HTTP and WebSocket side in RelayServer.cpp, the one file that
// includes Beast. Used on the relay's io_context thread only.
struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
  using Clock = std::chrono::steady_clock;
  using json = nlohmann::json;

  State(boost::asio::io_context& context, RelayServerOptions o);
  ~State();

  boost::asio::io_context& io;
  RelayServerOptions options;
  std::shared_ptr<FrameTap> tap;
  boost::asio::ip::tcp::acceptor acceptor;
  // Where other instances join their links with the ones held here (with internalAddress).
  boost::asio::ip::tcp::acceptor internalAcceptor;
  std::string advertised;  // the internal address the others are told
  std::optional<boost::asio::ssl::context> tls;
  std::optional<DownloadFolder> downloads;
  std::optional<WebFolder> web;
  bool siteGiven = false;
  std::string instanceId;  // this instance among those that share a store  // a public site was
                           // named, rather than made from the listening address
  // Invites, tickets and guess counts: in memory, or shared with other instances.
  std::unique_ptr<RelayStore> store;
  // The links that joined an invite here and wait for its other side, by invite id; an entry
  // goes once its invite is paired or its links have gone.
  struct PendingInvite {
    std::weak_ptr<RelayPeer> agent, viewer;
    std::weak_ptr<RelayPeer>& slot(InviteBook::Side side) {
      return side == InviteBook::Side::agent ? agent : viewer;
    }
  };
  std::unordered_map<std::string, PendingInvite> pending;
  // The sides of invites being claimed here, by invite id: from just before the store is asked
  // until the link waits in `pending` or its join fails. The second side, joining through
  // another instance, can claim its own side and dial in within that window; its link then
  // waits for the first (`awaitClaimed`) instead of being turned away.
  struct Claims {
    int agent = 0, viewer = 0;
    std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters;  // woken when one settles
    int& of(InviteBook::Side side) { return side == InviteBook::Side::agent ? agent : viewer; }
  };
  std::unordered_map<std::string, Claims> claims;
  // One side's entry in `claims` while this lives, or until `settle`.
  class Claim {
   public:
    Claim(State& state, std::string id, InviteBook::Side side);
    ~Claim() { settle(); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    void settle();

   private:
    std::weak_ptr<State> state_;
    std::string id_;
    InviteBook::Side side_;
    bool settled_ = false;
  };
  // Whether `side` of invite `id` waits here; while it is being claimed here, waits for that
  // (`joinWait` at most).
  boost::asio::awaitable<bool> awaitClaimed(std::string id, InviteBook::Side side);
  RelayServer::ClaimHook claimHook;  // tests only
  HostBook hosts;
  std::shared_ptr<relayLimits::ConnectionTable> connections;
  std::shared_ptr<HostQuota> waitingHosts;
  relayLimits::ByteBudget budget;
  std::unordered_map<const RelayPeer*, std::weak_ptr<RelayPeer>> peers;  // every accepted link
  // Held open so that a full descriptor table can still be answered: given up for a moment to
  // accept and close one waiting connection, then taken again.
  int reserveFd = -1;
  bool stopped = false;
  bool draining = false;  // takes no new links; the sessions it holds go on until they end

  void log(const std::string& line) const;
  const RelayAccount* account(std::string_view authorization) const;
  const RelayAccount* accountByToken(std::string_view token) const;
  // The account the store files under `key`.
  const RelayAccount* accountByKey(std::string_view key) const;
  // The client a request comes from: its forwarded address when a trusted proxy sent it.
  std::string clientOf(const std::string& peerAddress, std::string_view forwardedFor) const;
  bool trustedProxy(const std::string& peerAddress) const;

  // Registers an accepted link and starts its timer (keep-alives, the unpaired time-out).
  void track(const std::shared_ptr<RelayPeer>& peer);

  // Makes two links partners. Nothing here suspends, so no other link can pair with either of
  // them in between; the caller announces the pairing afterwards.
  RelayPairing pairUp(std::shared_ptr<RelayPeer> first, std::shared_ptr<RelayPeer> second,
                      json toFirst, json toSecond);
  boost::asio::awaitable<void> announce(RelayPairing pairing);

  // Sends a host link the challenge and checks its answer against the host secret it signed
  // in with. False (and the link closed) when the answer is late, malformed or wrong.
  boost::asio::awaitable<bool> challengeHost(std::shared_ptr<RelayPeer> peer, std::string secret);
  // Tells the other instances whether a link of `computer` waits here (with a shared store):
  // now, or soon (in a task of its own).
  boost::asio::awaitable<void> noteHostNow(std::string computer);
  void noteHost(const std::string& computer);
  // Puts a host link among its computer's waiting links, closing those it pushes out.
  void waitForViewer(const std::shared_ptr<RelayPeer>& peer);

  // Forgets a waiting invite link that ends before its partner came.
  void leaveInvite(const RelayPeer& peer);

  // Reads one peer until it ends, passing frames to its partner once paired; then ends the
  // partner's session too.
  boost::asio::awaitable<void> follow(std::shared_ptr<RelayPeer> peer, bool fromAgentSide);
  boost::asio::awaitable<bool> pass(RelayPeer& partner, RelayFrame frame, bool fromAgentSide);

  void endSessions();
  void startHousekeeping();
  void closeSoon(std::shared_ptr<RelayPeer> peer, std::uint16_t code, std::string reason);

  // The HTTP and WebSocket side, one instance per stream type (RelayServer.cpp).
  template <typename Stream>
  boost::asio::awaitable<void> serve(Stream stream, std::string address,
                                     std::unique_ptr<relayLimits::ConnectionTable::Slot> slot);
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> internalLoop();
  // Each round tells the others where this instance takes their links, and refreshes the
  // entries of the computers whose links wait here.
  static boost::asio::awaitable<void> presenceLoop(std::weak_ptr<State> weak);
  // How long this instance's presence lasts without a round, and a computer's entry without a
  // refresh.
  std::chrono::milliseconds presenceLifetime() const { return options.presence * 3; }
  std::chrono::milliseconds hostLifetime() const {
    return std::max(options.hostRefresh, options.presence) * 3;
  }
  std::uint64_t presenceRounds = 0;
};
