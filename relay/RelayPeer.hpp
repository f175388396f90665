#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "HostQuota.hpp"
#include "RelayLimits.hpp"
#include "RelayServer.hpp"
#include "base/Bytes.hpp"

// One accepted WebSocket as the relay's tables see it, whatever stream carries it (the
// Beast-typed implementation lives beside the server). Owned by the coroutine that follows it;
// the tables hold weak references. Used on the relay's io_context thread only.
class RelayPeer : public std::enable_shared_from_this<RelayPeer> {
 public:
  virtual ~RelayPeer() = default;
  // The next whole message, or none once the link has ended.
  virtual boost::asio::awaitable<std::optional<RelayFrame>> read() = 0;
  // Writes are serialised; false once the link cannot take them.
  virtual boost::asio::awaitable<bool> write(bool binary, std::span<const std::uint8_t> data) = 0;
  // A close goes after the writes queued before it.
  virtual boost::asio::awaitable<void> closeWith(std::uint16_t code, std::string reason) = 0;
  // Until a link is paired, it has nothing to send but a short answer, so its messages are
  // refused by their header above a few kilobytes; pairing lifts that to the full size.
  virtual void allowLargeMessages() = 0;

  boost::asio::awaitable<bool> writeJson(const nlohmann::json& message) {
    const std::string text = message.dump();
    co_return co_await write(false, bytes::of(text));
  }

  std::weak_ptr<RelayPeer> partner;  // set when paired; cleared when either side ends
  bool ended = false;
  bool paired = false;   // once paired, stays so: frames after the partner left are dropped
  bool proven = false;   // a host link that proved its computer's static key
  std::string role;      // "agent", "host", "viewer" (for log lines)
  std::string hostId;    // a host link's computer
  std::string inviteId;  // an invite's link while it waits for the other side
  // The account whose message budget the link's messages count against, once it can send: the
  // account that made the invite, or the viewer's account for an installed computer.
  std::string account;
  // Keep-alives and the unpaired time-out (RelayServer::State::track); cancelled at the end.
  std::shared_ptr<boost::asio::steady_timer> timer;
  // The link's place in the connection table, given back when the link goes.
  std::unique_ptr<relayLimits::ConnectionTable::Slot> slot;
  // A host link's place among the waiting host links, given back once it is paired.
  std::unique_ptr<HostQuota::Ticket> waitingPlace;
};
