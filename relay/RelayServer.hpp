#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/ByteBuffer.hpp"

// quillmarch-relay: a real relay service for development, tests and self-hosting. It pairs an
// agent link with the viewer of an invite, or an installed computer's host link with its
// owner's viewer, and passes every frame between partners unchanged. Runs on one io_context
// thread; `start`, `stop`, `setFrameTap` and the accessors are called from that thread or
// before it runs.
struct RelayAccount {
  std::string token;  // the device token a viewer signs in with
  std::string name;
  std::string email;
  std::string provider;
};

struct RelayServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::vector<RelayAccount> accounts;
  std::string publicSite;  // the site invite links are made from; default: the listening URL
  // Requests that carry an Origin (a browser's) are taken only from the public site's origin,
  // or without one from the Host they were sent to.
  std::optional<std::string> tlsCertificate;
  std::optional<std::string> tlsKey;
  std::chrono::seconds inviteLifetime{600};
  // A folder whose agent package the invite page offers for download; none: no download.
  std::optional<std::string> downloads;
  // A folder holding the helper's web page, served at "/"; none: no page.
  std::optional<std::string> web;
  // How long a connect ticket is good for, and how many may be open per account and in total.
  std::chrono::milliseconds ticketLifetime{30000};
  std::size_t maxTicketsPerAccount = 16;
  std::size_t maxTickets = 4096;
  std::chrono::milliseconds keepAlive{30000};  // message on idle host links, well under 90 s
  // Wrong codes per client address (an IPv6 /64) within failureWindow; a client that uses them
  // up waits a window, twice as long each time it does so again.
  int maxFailedCodes = 5;
  // Wrong codes from everyone together within failureWindow; once spent, only clients that
  // failed within the window are held back.
  int maxFailedCodesTotal = 300;
  int maxFailedLinks = 20;  // unknown link ids per client address within failureWindow
  std::chrono::seconds failureWindow{60};
  // Host links must prove their computer's static key; plain ones are refused with 403.
  bool requireHostProof = false;
  // Until the request, TLS and WebSocket handshakes and a host's proof must be done.
  std::chrono::milliseconds authTimeout{20000};
  // How long a link may wait for its partner before it is closed.
  std::chrono::milliseconds unpairedTimeout{900000};
  std::size_t maxConnections = 0;  // in total; 0: the descriptor limit less a margin
  std::size_t maxConnectionsPerClient = 256;
  // Host links waiting for their viewer, in total (0: a quarter of the connection cap) and per
  // client address (an IPv6 /64). A host link proves no account, so these stay well under the
  // cap; when the total is reached, a client holding fewer pushes out the busiest one's oldest.
  std::size_t maxWaitingHosts = 0;
  std::size_t maxWaitingHostsPerClient = 32;
  std::size_t bufferBudget = std::size_t{512} << 20;  // message bytes held across all links
  // Message bytes the links of one account may hold; 0: an eighth of bufferBudget.
  std::size_t accountBufferBudget = 0;
  std::size_t maxInvitesPerAccount = 200;  // live invites
  std::size_t invitesPerMinute = 120;      // per account
  // Peers whose X-Forwarded-For (its last address) names the client instead of themselves.
  std::vector<std::string> trustedProxies;
  std::chrono::milliseconds housekeeping{10000};  // how often idle tables are pruned
  // Redis shared with the relay's other instances (redis://[:password@]host:port[/db]); none:
  // this instance alone keeps everything in memory.
  std::optional<std::string> redis;
  std::string instanceId;  // this instance among the others; default: made at random
  // Where other instances reach this one to join a link it holds with one of theirs: the
  // address and port it listens on for them (none: links are not joined across instances), the
  // "HOST:PORT" they dial (default: the bound address), and the secret every instance shows
  // the others (required with an internal address; compared in constant time).
  std::optional<std::string> internalAddress;
  std::uint16_t internalPort = 0;
  std::string internalAdvertise;
  std::string clusterSecret;
  // How often an instance tells the others where it is and which computers' links wait on it;
  // both count as gone after three times that without a word.
  std::chrono::milliseconds presence{5000};
  // Within how long every waiting computer's entry is refreshed, a slice of them each
  // `presence` round, so that Redis's work stays small however many computers wait; an entry
  // lasts three times that. Lookups already pass over the entries of an instance whose
  // presence has lapsed, so a dead instance's computers are unreachable after `presence` × 3.
  std::chrono::milliseconds hostRefresh{60000};
  // How long a link that another instance joins with one held here may wait for that link when
  // its side is claimed here but the link is not yet ready (its handshake is finishing).
  std::chrono::milliseconds joinWait{5000};
  // How long a Redis command may go unanswered before the request it serves is refused and the
  // connection is made afresh.
  std::chrono::milliseconds redisTimeout{2000};
  // How long a draining relay lets its sessions go on before it ends them.
  std::chrono::milliseconds drainTimeout{30000};
  std::function<void(const std::string&)> log;  // one line per pairing and close
};

// One WebSocket message as the relay carries it between partners.
struct RelayFrame {
  bool binary = false;
  ByteBuffer data;
};

class RelayServer {
 public:
  // Sees every frame on its way from one partner to the other and says what is delivered in
  // its place. Only tests install one (to play the man in the middle); it is deliberately not
  // an option, so nothing that configures a deployed relay can make it alter traffic.
  class FrameTap {
   public:
    virtual ~FrameTap() = default;
    // Called on the relay's thread, in the order frames are read from the sending link. The
    // frames returned are written to the partner in order; a frame passes untouched when it
    // alone is returned.
    virtual std::vector<RelayFrame> passing(bool fromAgentSide, RelayFrame frame) = 0;
  };

  RelayServer(boost::asio::io_context& io, RelayServerOptions options);
  ~RelayServer();

  // Binds and starts accepting. Throws when the address cannot be bound or TLS files are bad.
  void start();
  // Stops accepting and ends every accepted link with a normal close.
  void stop();
  // Takes no new links (upgrades are refused with 503, /healthz says 503), closes the links
  // that wait for a partner, lets the paired sessions go on until they end or `drainTimeout`
  // has passed, then stops and calls `done`.
  void drain(std::function<void()> done);

  // Installs a tap on the frames passed between partners (tests only); none by default.
  void setFrameTap(std::shared_ptr<FrameTap> tap);

  // Runs after a side of an invite (the id given) is claimed here and before its link is
  // accepted and registered; the join goes on once the returned task ends. Tests only, to hold
  // a link in that window; like the tap, deliberately not an option. Called on the relay's
  // thread.
  using ClaimHook = std::function<boost::asio::awaitable<void>(std::string)>;
  void setClaimHook(ClaimHook hook);

  std::uint16_t port() const;
  // "ADDR:PORT" as bound.
  std::string listening() const;
  std::string site() const;
  // "ADDR:PORT" of the internal listener as bound; empty without one.
  std::string internalListening() const;

  // Reads an accounts file: {"accounts": [{"token", "name", "email", "provider"}]}.
  static std::vector<RelayAccount> readAccounts(const std::string& path);

  // The sizes of the relay's tables, so that tests can see that entries go when unused.
  struct Tables {
    std::size_t invites = 0, inviteAccounts = 0, waitingComputers = 0, failureKeys = 0,
                connections = 0, connectionClients = 0, links = 0, waitingHosts = 0,
                waitingHostClients = 0, tickets = 0, ticketAccounts = 0;
    // Sides of invites being claimed here whose links are not registered yet, and the links of
    // other instances that wait for one of them.
    std::size_t joining = 0, instancesWaiting = 0;
  };
  Tables tables() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};
