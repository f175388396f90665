#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/ByteBuffer.hpp"
#include "e2e/E2E.hpp"
#include "relay/CloseCodes.hpp"
#include "relay/WebSocket.hpp"
#include "rfb/ByteChannel.hpp"

class RelayChannel;
class SecureSession;

// One WebSocket connection to the relay, seen from either end: JSON messages (in clear until
// the handshake secures the link, sealed after) and binary payload (the remote session).
// Owned by the task that opened it and shared by reference with the tasks of its session, all
// on one executor. One reader at a time; sends may come from several tasks, and sealed sends
// leave in counter order.
class RelayLink : public std::enable_shared_from_this<RelayLink> {
 public:
  using Json = nlohmann::json;

  // `serviceHost` is the service's host name as the link's sentences show it.
  RelayLink(std::shared_ptr<WebSocket> socket, std::string serviceHost);
  // A link dropped without `close` still closes its WebSocket (1000), so the other end and the
  // relay learn at once that it is gone.
  ~RelayLink();

  // The next JSON message: a pending one first, else one from the network.
  boost::asio::awaitable<Json> readMessage();

  // Exactly one frame as a JSON message (the relay's first message, the handshake). A task
  // cancelled while waiting closes the link with 1001 and leaves with Cancelled.
  boost::asio::awaitable<Json> receiveJSON();

  // Sends a JSON message, sealed once the link is secured.
  boost::asio::awaitable<void> send(const Json& message);

  // Seals one record and sends it (a secured link only).
  boost::asio::awaitable<void> sendSealed(std::uint8_t kind, std::span<const std::uint8_t> payload);

  // The next piece of binary payload, or nothing once the link has ended. A tampered record,
  // or a JSON record during the payload phase, closes the link (1000) and gives nothing.
  boost::asio::awaitable<std::optional<ByteBuffer>> receiveData();

  // Sends binary payload, in sealed pieces of at most 1 MiB once secured. Throws
  // ChannelClosed when the link does not take it.
  boost::asio::awaitable<void> sendData(std::span<const std::uint8_t> bytes);

  // Bytes sent that have not yet left for the relay (sealed records count whole).
  std::size_t queuedBytes() const { return socket_->queuedBytes(); }

  // Closes with 1000 and no reason. Pending receives then end.
  void close();
  void closeWith(std::uint16_t code);

  // The reason the other end sent with its close, when it is non-empty UTF-8.
  std::optional<std::string> closeReason() const;
  std::optional<std::uint16_t> closeCode() const { return socket_->closeCode(); }

  // The secure session's check code, once secured.
  std::optional<std::string> checkCode() const;

  std::unique_ptr<RelayChannel> channel();

  // The handshake: each end sends its hello and reads the other's, then both derive the same
  // keys. The agent passes its static key when it is an installed computer; a viewer passes
  // the computer ID it expects when it connects to one.
  boost::asio::awaitable<void> secureAsAgent(const E2E::PrivateKey* staticKey);
  boost::asio::awaitable<void> secureAsViewer(std::optional<std::string> expectedHostId);

  // How long the other side's hello may take before the link is closed (30 s).
  void setHelloTimeout(std::chrono::steady_clock::duration timeout) { helloTimeout_ = timeout; }

  // The close code a cancelled JSON receive closes the link with: 1001 (going away) unless
  // the link's owner closes its cancelled attempts as normal closures.
  void setCancelCloseCode(std::uint16_t code) { cancelCloseCode_ = code; }

  bool secured() const { return secure_ != nullptr; }
  void setPending(Json message);

  // How the last JSON receive found the link ended, so that callers branch on what happened
  // rather than on the sentence it was turned into.
  enum class Ending { none, computerOffline, closedWithReason, closed, lost };
  Ending ending() const { return ending_; }

 private:
  boost::asio::awaitable<Json> readHello(const std::string& outdated, bool installedComputer);
  // One handshake message within the hello time-out: `refused` when another message comes,
  // `silent` when none comes in time (an installed computer is reported as stopped responding).
  // (Plain pointers and views: GCC 12 destroys a temporary converted into a coroutine's
  // parameter twice, so nothing that owns memory may be converted on the way in.)
  boost::asio::awaitable<Json> readHandshakeMessage(bool (*accepted)(const Json&),
                                                    std::string_view refused,
                                                    std::string_view silent,
                                                    bool installedComputer);

  std::shared_ptr<WebSocket> socket_;
  std::string serviceHost_;
  std::unique_ptr<Json> pending_;
  Ending ending_ = Ending::none;
  std::unique_ptr<SecureSession> secure_;
  std::mutex sendLock_;
  std::chrono::steady_clock::duration helloTimeout_ = std::chrono::seconds(30);
  std::uint16_t cancelCloseCode_ = CloseCode::goingAway;
};

// The binary payload of a link as a byte stream, for an RFB session.
class RelayChannel : public ByteChannel {
 public:
  explicit RelayChannel(std::shared_ptr<RelayLink> link) : link_(std::move(link)) {}

  boost::asio::awaitable<std::vector<std::uint8_t>> read(std::size_t count) override;
  boost::asio::awaitable<void> write(std::span<const std::uint8_t> bytes) override;
  void close() noexcept override { link_->close(); }
  std::size_t queued() const override { return link_->queuedBytes(); }

 private:
  std::shared_ptr<RelayLink> link_;
  ByteBuffer buffer_;
  std::size_t start_ = 0;
};
