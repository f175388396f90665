#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/ByteBuffer.hpp"
#include "relay/CloseCodes.hpp"

// The WebSocket and HTTP client the relay link stands on, with a Beast-free interface (Beast
// lives in one source file). ws and wss; wss verifies the server against the system's trusted
// certificates and its host name, with SNI.
//
// A WebSocket is used from one executor (a single-threaded context or a strand). Frames are
// read ahead by an internal reader and handed out by `receive`, so a task cancelled while
// waiting for a frame leaves the connection intact (cancelling Beast's read would kill the
// stream) and the caller can still close it with a code. Sends are queued and leave in the
// order they were queued; each caller waits for its own.

struct HttpHeader {
  std::string name;
  std::string value;
};

struct WebSocketOptions {
  std::vector<HttpHeader> headers;
  // Connecting, the TLS handshake and the upgrade together: one deadline for all of them.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(20);
  std::size_t maxMessage = 8388608;  // incoming, 8 MiB
  // The first incoming message alone may be held to less (none: `maxMessage`).
  std::optional<std::size_t> maxFirstMessage;
};

// The connection could not be opened. `status` is the HTTP status of a refused upgrade, or 0
// when no HTTP answer came (unreachable, refused, timed out, TLS failure).
struct WebSocketRefused : std::runtime_error {
  WebSocketRefused(int httpStatus, const std::string& why)
      : std::runtime_error(why), status(httpStatus) {}
  int status;
};

// The connection has ended (closed by either side, or broken).
struct WebSocketEnded : std::runtime_error {
  WebSocketEnded() : std::runtime_error("The WebSocket connection has ended.") {}
};

struct WebSocketFrame {
  bool binary = false;
  ByteBuffer data;
};

// A message waiting in a WebSocket's send queue, and later its outcome.
struct QueuedMessage {
  bool binary = false;
  ByteBuffer data;
  bool close = false;
  std::uint16_t code = CloseCode::normal;
  bool done = false;
  bool failed = false;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Opens a connection to a "ws" or "wss" URL (host, port, path and query). Throws
  // WebSocketRefused, or Cancelled when the calling task is cancelled.
  static boost::asio::awaitable<std::shared_ptr<WebSocket>> connect(std::string url,
                                                                    WebSocketOptions options);

  // The next whole message. Throws WebSocketEnded once the connection has ended and every
  // frame read before was handed out; Cancelled when the waiting task is cancelled (the
  // connection stays as it was).
  virtual boost::asio::awaitable<WebSocketFrame> receive() = 0;

  // Queues one message without waiting; it leaves after everything queued before it.
  virtual std::shared_ptr<QueuedMessage> queue(bool binary, ByteBuffer data) = 0;

  // Waits until a queued message was written. Throws WebSocketEnded when the connection has
  // ended or ends first; Cancelled when the waiting task is cancelled (the message still goes).
  virtual boost::asio::awaitable<void> sent(std::shared_ptr<QueuedMessage> message) = 0;

  // Queues one message and waits until it was written.
  boost::asio::awaitable<void> send(bool binary, ByteBuffer data) {
    co_await sent(queue(binary, std::move(data)));
  }

  // Starts closing with `code` and no reason, after what is already queued. Never waits, never
  // fails; later calls do nothing.
  virtual void close(std::uint16_t code) = 0;

  // The close code and reason the other end sent, once the connection has ended that way.
  virtual std::optional<std::uint16_t> closeCode() const = 0;
  virtual std::string closeReason() const = 0;

  // The HTTP status of the upgrade response (101 for an open connection).
  virtual int httpStatus() const = 0;

  // Bytes queued or being written that the other end has not yet received (the queue and the
  // socket's own backlog); 0 when the transport cannot tell.
  virtual std::size_t queuedBytes() const { return 0; }

  // Whether the connection ended because the other end sent a message larger than allowed.
  virtual bool endedOnOversizeMessage() const { return false; }
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// The request got no answer; the text says why, for a person, as a phrase to put in brackets
// after a sentence (lower case, no full stop: "the request timed out").
struct HttpFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct HttpTimeouts {
  // Until the answer's status line and headers have arrived: a server that takes the
  // connection and says nothing is given up on as unreachable after this.
  std::chrono::steady_clock::duration answer = std::chrono::seconds(20);
  // The whole request, body included.
  std::chrono::steady_clock::duration total = std::chrono::seconds(60);
};

// One HTTP(S) POST. Throws HttpFailure, or Cancelled when the calling task is cancelled.
boost::asio::awaitable<HttpResponse> httpPost(std::string url, std::vector<HttpHeader> headers,
                                              std::string body, HttpTimeouts timeouts);
