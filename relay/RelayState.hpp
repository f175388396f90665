#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "ConnectTickets.hpp"
#include "DownloadFolder.hpp"
#include "HostBook.hpp"
#include "InviteBook.hpp"
#include "RelayLimits.hpp"
#include "RelayPeer.hpp"
#include "RelayServer.hpp"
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
  std::optional<boost::asio::ssl::context> tls;
  std::optional<DownloadFolder> downloads;
  std::optional<WebFolder> web;
  bool siteGiven = false;  // a public site was named, rather than made from the listening address
  InviteBook invites;
  ConnectTickets tickets;
  HostBook hosts;
  relayLimits::FailureCounter failures;      // wrong codes
  relayLimits::FailureCounter linkFailures;  // unknown link ids, per client only
  std::shared_ptr<relayLimits::ConnectionTable> connections;
  std::shared_ptr<HostQuota> waitingHosts;
  relayLimits::ByteBudget budget;
  std::unordered_map<const RelayPeer*, std::weak_ptr<RelayPeer>> peers;  // every accepted link
  // Held open so that a full descriptor table can still be answered: given up for a moment to
  // accept and close one waiting connection, then taken again.
  int reserveFd = -1;
  bool stopped = false;

  void log(const std::string& line) const;
  const RelayAccount* account(std::string_view authorization) const;
  const RelayAccount* accountByToken(std::string_view token) const;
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
  // Puts a host link among its computer's waiting links, closing those it pushes out.
  void waitForViewer(const std::shared_ptr<RelayPeer>& peer);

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
};
