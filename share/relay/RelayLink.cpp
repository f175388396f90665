/*
 * Carries one relay WebSocket as JSON messages and binary payload. Until `secure_` is set, JSON
 * goes out in text frames and payload in bare binary frames; after that both go out as sealed
 * binary records told apart by their kind. Both sorts of read draw from the same socket, so the
 * single reader has to move from JSON to payload when the other end does. `RelayChannel` sits on
 * top and recuts the payload chunks into the exact byte counts its reader asks for.
 */
#include "relay/RelayLink.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/Bytes.hpp"
#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "e2e/SecureSession.hpp"
#include "rfb/RfbError.hpp"

namespace asio = boost::asio;

namespace {

// `receiveJSON` accepts only kind 1 and `receiveData` only kind 2, so a record in the wrong phase
// ends in an error or a closed link.
constexpr std::uint8_t kJsonRecord = 1;
constexpr std::uint8_t kPayloadRecord = 2;
constexpr std::size_t kPiece = 1048576;
constexpr const char* kUnexpected = "The other side sent something unexpected.";

// The largest JSON message a link accepts. Every message of the protocol is a few hundred
// bytes; the cap sits far below the 8 MiB frame limit, which is sized for screen payload.
constexpr std::size_t kMaxJsonMessage = 65536;

// A JSON object from bytes, or none for anything else (invalid JSON, arrays, strings, too
// large, nested too deeply).
std::optional<nlohmann::json> jsonObject(std::span<const std::uint8_t> bytes) {
  return jsonInput::object(bytes, kMaxJsonMessage);
}

ByteBuffer bufferOf(std::span<const std::uint8_t> bytes) {
  ByteBuffer out(bytes.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace

RelayLink::RelayLink(std::shared_ptr<WebSocket> socket, std::string serviceHost)
    : socket_(std::move(socket)), serviceHost_(std::move(serviceHost)) {}

RelayLink::~RelayLink() { socket_->close(CloseCode::normal); }

void RelayLink::setPending(Json message) { pending_ = std::make_unique<Json>(std::move(message)); }

std::optional<std::string> RelayLink::closeReason() const {
  std::string reason = socket_->closeReason();
  if (reason.empty() || !text::validUtf8(reason)) return std::nullopt;
  return reason;
}

std::optional<std::string> RelayLink::checkCode() const {
  if (!secure_) return std::nullopt;
  return secure_->checkCode();
}

void RelayLink::close() { socket_->close(CloseCode::normal); }
void RelayLink::closeWith(std::uint16_t code) { socket_->close(code); }

asio::awaitable<RelayLink::Json> RelayLink::readMessage() {
  if (pending_) {
    auto message = std::move(pending_);
    co_return std::move(*message);
  }
  co_return co_await receiveJSON();
}

asio::awaitable<RelayLink::Json> RelayLink::receiveJSON() {
  WebSocketFrame frame;
  bool ended = false;
  try {
    frame = co_await socket_->receive();
  } catch (const Cancelled&) {
    socket_->close(cancelCloseCode_);
    throw;
  } catch (const WebSocketEnded&) {
    // `co_await` isn't allowed in a handler, so the end is only noted here and sorted out below.
    ended = true;
  }
  if (ended) {
    // A cancelled task whose socket has ended leaves with Cancelled, not with a sentence about the
    // connection.
    if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
    // Tested from the most specific to the least: the offline code wins even when a reason came
    // with it, a reason wins over a bare code, and no code at all counts as a lost connection.
    const auto code = socket_->closeCode();
    if (code == CloseCode::computerOffline) {
      ending_ = Ending::computerOffline;
      throw ShareError("This computer isn't online right now. Try again in a minute.", true);
    }
    if (auto reason = closeReason()) {
      ending_ = Ending::closedWithReason;
      throw ShareError(*reason);
    }
    if (code) {
      ending_ = Ending::closed;
      throw ShareError("The other side ended the session.");
    }
    ending_ = Ending::lost;
    throw ShareError("The connection to " + serviceHost_ + " was lost.");
  }
  // A binary frame before the link is secured, or a text frame after, matches neither branch and
  // is refused. `ending_` is left as it was, which lets `connect` tell an unreadable message from
  // an ended link.
  if (frame.binary && secure_) {
    auto opened = secure_->open(frame.data);  // throws the tamper sentence
    if (opened.kind == kJsonRecord) {
      if (auto message = jsonObject(opened.payload)) co_return std::move(*message);
    }
    throw ShareError(kUnexpected);
  }
  if (!frame.binary && !secure_) {
    if (auto message = jsonObject(frame.data)) co_return std::move(*message);
  }
  throw ShareError(kUnexpected);
}

asio::awaitable<void> RelayLink::send(const Json& message) {
  const std::string text = message.dump();
  const auto payload = bytes::of(text);
  if (secure_) {
    co_await sendSealed(kJsonRecord, payload);
  } else {
    co_await socket_->send(false, bufferOf(payload));
  }
}

asio::awaitable<void> RelayLink::sendSealed(std::uint8_t kind,
                                            std::span<const std::uint8_t> payload) {
  std::shared_ptr<QueuedMessage> queued;
  {
    // Sealing and queueing happen together, so records enter the socket in counter order;
    // the wait for the write is outside the lock.
    std::lock_guard guard(sendLock_);
    queued = socket_->queue(true, secure_->seal(kind, payload));
  }
  co_await socket_->sent(std::move(queued));
}

asio::awaitable<std::optional<ByteBuffer>> RelayLink::receiveData() {
  for (;;) {
    WebSocketFrame frame;
    try {
      frame = co_await socket_->receive();
    } catch (const WebSocketEnded&) {
      co_return std::nullopt;
    }
    // Text frames are skipped during the payload phase; they don't end it.
    if (!frame.binary) continue;
    if (!secure_) co_return std::move(frame.data);
    try {
      auto opened = secure_->open(frame.data);
      if (opened.kind == kPayloadRecord) co_return std::move(opened.payload);
    } catch (const ShareError&) {
    }
    close();
    co_return std::nullopt;
  }
}

asio::awaitable<void> RelayLink::sendData(std::span<const std::uint8_t> bytes) {
  try {
    if (!secure_) {
      co_await socket_->send(true, bufferOf(bytes));
      co_return;
    }
    // 2.5 MiB leaves as records of 1, 1 and 0.5 MiB, and an empty span sends none. Each record
    // takes the lock by itself, so two calls running at once can interleave their pieces.
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      co_await sendSealed(kPayloadRecord, bytes.subspan(at, std::min(kPiece, bytes.size() - at)));
    }
  } catch (const WebSocketEnded&) {
    throw ChannelClosed();
  }
}

std::unique_ptr<RelayChannel> RelayLink::channel() {
  return std::make_unique<RelayChannel>(shared_from_this());
}

asio::awaitable<std::vector<std::uint8_t>> RelayChannel::read(std::size_t count) {
  // With 10 bytes buffered, `start_` at 6 and 8 wanted, only 4 are left, so a chunk is fetched,
  // say of 16 bytes. The 6 used ones are dropped, the buffer grows to 20, the first 8 go out and
  // `start_` becomes 8. Reads the buffer can serve only move `start_`.
  while (buffer_.size() - start_ < count) {
    auto chunk = co_await link_->receiveData();
    if (!chunk) throw ChannelClosed();
    if (start_ > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    buffer_.insert(buffer_.end(), chunk->begin(), chunk->end());
  }
  std::vector<std::uint8_t> out(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                                buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + count));
  start_ += count;
  co_return out;
}

asio::awaitable<void> RelayChannel::write(std::span<const std::uint8_t> bytes) {
  co_await link_->sendData(bytes);
}
