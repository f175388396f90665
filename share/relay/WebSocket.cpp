// The only source file of the client that includes Beast (it is slow to compile).
#include "relay/WebSocket.hpp"

#include <cctype>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/Errors.hpp"
#include "base/Notifier.hpp"
#include "base/SocketBacklog.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A completion token that puts an operation's error in `ec` instead of throwing it. The coroutines
// below can then clean up, or tell a cancelled task from a failed connection, before they decide
// what to throw.
constexpr auto kRedirect = [](error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
};

// Frames read ahead but not yet taken: the reader pauses above this, so a slow consumer holds
// the other end back instead of filling memory.
constexpr std::size_t kInboxBudget = 16u << 20;

// One TLS context for all outgoing connections, built on first use. Initialising a function-local
// static is thread-safe, and the context must outlive the streams made from it.
ssl::context& clientTls() {
  static ssl::context context = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    // With this mode the handshake fails when the server's certificate chain does not verify. The
    // host name is a separate check, which `openTransport` adds to each stream.
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return context;
}

struct Endpoint {
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string hostHeader;
  std::string target;  // path and query
};

// Splits a ws/wss/http/https URL. None for anything else.
std::optional<Endpoint> endpointOf(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto& url = *parsed;
  const std::string scheme(url.scheme());
  Endpoint e;
  if (scheme == "wss" || scheme == "https") {
    e.tls = true;
  } else if (scheme != "ws" && scheme != "http") {
    return std::nullopt;
  }
  std::string host(url.encoded_host());
  if (host.empty()) return std::nullopt;
  e.hostHeader = host;
  // The resolver wants a bare IPv6 address, but the Host header needs the brackets, so
  // `hostHeader` was taken before they are removed.
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  e.host = host;
  e.port = url.has_port() ? std::string(url.port()) : (e.tls ? "443" : "80");
  if (url.has_port()) e.hostHeader += ":" + e.port;
  e.target = std::string(url.encoded_path());
  if (e.target.empty()) e.target = "/";
  if (url.has_query()) e.target += "?" + std::string(url.encoded_query());
  return e;
}

// TCP connect, and for TLS the handshake with SNI and host-name verification, on the lowest
// layer of `stream`, all under the stream's current expiry.
template <typename Stream>
asio::awaitable<error_code> openTransport(Stream& stream, const Endpoint& e) {
  error_code ec;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto results = co_await resolver.async_resolve(e.host, e.port, kRedirect(ec));
  if (ec) co_return ec;
  co_await beast::get_lowest_layer(stream).async_connect(results, kRedirect(ec));
  if (ec) co_return ec;
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    // Picks the layer that owns the OpenSSL handle. For `ssl::stream<tcp_stream>` that is the
    // stream itself, because the `tcp_stream` below it has no `native_handle`.
    auto& tls = [&]() -> auto& {
      if constexpr (requires { stream.next_layer().native_handle(); }) {
        return stream.next_layer();
      } else {
        return stream;
      }
    }
    ();
    // SNI travels in the first handshake message, so the name has to be set before
    // `async_handshake`. A zero result means failure, with the reason in OpenSSL's error queue.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), e.host.c_str())) {
      co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    }
    tls.set_verify_callback(ssl::host_name_verification(e.host));
    co_await tls.async_handshake(ssl::stream_base::client, kRedirect(ec));
  }
  co_return ec;
}

// Two coroutines do the work: `readLoop` fills `inbox_` and `writeLoop` empties `outbox_`. Both
// signal through `changed_`, which also serves `receive` and `sent`, so each waiter checks its own
// condition again after waking. There is no lock, which is why everything must run on one
// executor. Each loop holds a shared pointer to the object, so dropping the caller's pointer does
// not end the connection.
template <typename Stream>
class WebSocketImpl : public WebSocket, public std::enable_shared_from_this<WebSocketImpl<Stream>> {
 public:
  // `executor` serves the notifier; the remaining arguments construct the stream, and include the
  // executor a second time for its socket.
  template <typename... Args>
  explicit WebSocketImpl(asio::any_io_executor executor, Args&&... args)
      : ws_(std::forward<Args>(args)...), changed_(std::move(executor)) {}

  websocket::stream<Stream>& stream() { return ws_; }

  // Must be called before `start`, because the reader applies these limits before each read.
  void limitMessages(std::size_t most, std::optional<std::size_t> first) {
    maxMessage_ = most;
    maxFirstMessage_ = first;
  }

  // Call once, after the upgrade has succeeded and with the object already owned by a
  // `shared_ptr`. Beast allows only one outstanding read, so a second reader must not be started.
  void start() {
    asio::co_spawn(ws_.get_executor(), readLoop(this->shared_from_this()), asio::detached);
  }

  asio::awaitable<WebSocketFrame> receive() override {
    for (;;) {
      if (!inbox_.empty()) {
        WebSocketFrame frame = std::move(inbox_.front());
        inbox_.pop_front();
        // Must mirror the addition in `readLoop`, or the reader would pause too early or too late.
        inboxBytes_ -= frame.data.size();
        changed_.notify();  // the reader may be waiting for room
        co_return frame;
      }
      // Checked only when the inbox is empty, so frames that arrived before the end are still
      // delivered.
      if (ended_) throw WebSocketEnded();
      co_await changed_.wait();
    }
  }

  std::shared_ptr<QueuedMessage> queue(bool binary, ByteBuffer data) override {
    QueuedMessage item;
    item.binary = binary;
    item.data = std::move(data);
    return enqueue(std::move(item));
  }

  asio::awaitable<void> sent(std::shared_ptr<QueuedMessage> item) override {
    while (!item->done) co_await changed_.wait();
    // The wait cannot hang on a dead connection: `writeLoop` also marks the messages it can no
    // longer send as done, with `failed` set.
    if (item->failed) throw WebSocketEnded();
  }

  // The close is an ordinary queue item, so messages queued earlier go out first. Anything queued
  // after it fails, because the writer sets `broken_` once it has handled the close.
  void close(std::uint16_t code) override {
    if (closeRequested_) return;
    closeRequested_ = true;
    QueuedMessage item;
    item.close = true;
    item.code = code;
    enqueue(std::move(item));
  }

  std::optional<std::uint16_t> closeCode() const override { return code_; }
  std::string closeReason() const override { return reason_; }
  // Callers only get this object after a successful upgrade; the status of a refused one travels
  // in `WebSocketRefused`.
  int httpStatus() const override { return 101; }
  bool endedOnOversizeMessage() const override { return oversize_; }

  // With 1000 bytes being written, two queued messages of 500 and a socket backlog of 200, the
  // result is 2200. The message being written counts in full until its write completes.
  std::size_t queuedBytes() const override {
    std::size_t total = writingBytes_;
    for (const auto& item : outbox_) total += item->data.size();
    // After the end the socket may already be closed, so its handle is not queried.
    if (ended_ || broken_) return total;
    auto& socket = beast::get_lowest_layer(const_cast<websocket::stream<Stream>&>(ws_)).socket();
    return total + socketBacklog(socket.native_handle());
  }

 private:
  std::shared_ptr<QueuedMessage> enqueue(QueuedMessage item) {
    auto shared = std::make_shared<QueuedMessage>(std::move(item));
    outbox_.push_back(shared);
    if (!writing_) {
      // Set before the coroutine is spawned, so a second message queued before the writer first
      // runs does not start another one. Beast allows only one write at a time.
      writing_ = true;
      asio::co_spawn(ws_.get_executor(), writeLoop(this->shared_from_this()), asio::detached);
    }
    return shared;
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<WebSocketImpl> self) {
    auto& me = *self;
    for (;;) {
      while (me.inboxBytes_ >= kInboxBudget) co_await me.changed_.wait();
      // One buffer for the connection's life: it keeps its capacity, so large messages do not
      // grow (and copy) a fresh buffer each time.
      auto& buffer = me.readBuffer_;
      buffer.consume(buffer.size());
      // Set before every read because the first limit applies once. With a first limit of 1000 and
      // a maximum of 8388608, the first message may hold 1000 bytes and later ones 8388608.
      me.ws_.read_message_max(me.firstRead_ && me.maxFirstMessage_ ? *me.maxFirstMessage_
                                                                   : me.maxMessage_);
      me.firstRead_ = false;
      error_code ec;
      co_await me.ws_.async_read(buffer, kRedirect(ec));
      if (ec) {
        me.oversize_ = ec == websocket::error::message_too_big;
        // Only a proper WebSocket close carries a code and reason; after a broken connection
        // `code_` stays empty.
        if (ec == websocket::error::closed) {
          me.code_ = static_cast<std::uint16_t>(me.ws_.reason().code);
          me.reason_ = std::string(me.ws_.reason().reason.data(), me.ws_.reason().reason.size());
        }
        me.ended_ = true;
        // Whatever the cause, nothing more can arrive: make sure the socket is gone too.
        error_code ignored;
        // This also makes a write still in progress fail, so `writeLoop` can go on to fail the
        // rest of its queue.
        beast::get_lowest_layer(me.ws_).socket().close(ignored);
        me.changed_.notify();
        co_return;
      }
      const auto data = buffer.data();
      // The frame needs its own copy, since the read buffer is reused for the next message.
      WebSocketFrame frame{me.ws_.got_binary(), ByteBuffer(data.size())};
      std::memcpy(frame.data.data(), data.data(), data.size());
      // The budget is checked before a read, not after, so the inbox can exceed it by one message:
      // 15 MiB held plus an 8 MiB message makes 23 MiB, and then the reader pauses.
      me.inboxBytes_ += frame.data.size();
      me.inbox_.push_back(std::move(frame));
      me.changed_.notify();
    }
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<WebSocketImpl> self) {
    auto& me = *self;
    while (!me.outbox_.empty()) {
      // Holds its own reference, since the item leaves the queue here and its bytes must stay
      // valid during the write.
      auto item = me.outbox_.front();
      me.outbox_.pop_front();
      me.writingBytes_ = item->data.size();
      error_code ec;
      // Keeps draining the queue after the end, so that everyone waiting in `sent` gets an
      // outcome.
      if (me.ended_ || me.broken_) {
        ec = asio::error::not_connected;
      } else if (item->close) {
        co_await me.ws_.async_close(websocket::close_reason(item->code), kRedirect(ec));
        if (ec) {
          error_code ignored;
          // Closing the socket makes the pending read fail, which lets `readLoop` finish.
          beast::get_lowest_layer(me.ws_).socket().close(ignored);
        }
      } else {
        // Applies to the next message written, so it is set for each one.
        me.ws_.binary(item->binary);
        co_await me.ws_.async_write(asio::buffer(item->data.data(), item->data.size()),
                                    kRedirect(ec));
      }
      me.writingBytes_ = 0;
      item->done = true;
      item->failed = static_cast<bool>(ec);
      if (ec || item->close) me.broken_ = true;
      me.changed_.notify();
    }
    // Nothing suspends between finding the queue empty and this line, so a new message is either
    // seen by this loop or starts a new writer.
    me.writing_ = false;
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer readBuffer_;
  Notifier changed_;
  std::deque<WebSocketFrame> inbox_;
  std::size_t inboxBytes_ = 0;
  std::deque<std::shared_ptr<QueuedMessage>> outbox_;
  bool writing_ = false;
  std::size_t writingBytes_ = 0;  // of the message being written
  // Set by the reader when nothing more can arrive. `broken_` is the writer's counterpart: nothing
  // more can be sent, though frames may still come in.
  bool ended_ = false;
  bool broken_ = false;
  bool closeRequested_ = false;
  bool oversize_ = false;
  bool firstRead_ = true;
  std::size_t maxMessage_ = 0;
  std::optional<std::size_t> maxFirstMessage_;
  std::optional<std::uint16_t> code_;
  std::string reason_;
};

// The order matters: transport first, then the stream options, then the upgrade, and the reader
// last, because reading needs an open WebSocket.
template <typename Stream, typename... Args>
asio::awaitable<std::shared_ptr<WebSocket>> openWebSocket(const Endpoint& e,
                                                          const WebSocketOptions& options,
                                                          Args&&... args) {
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<WebSocketImpl<Stream>>(executor, std::forward<Args>(args)...);
  auto& ws = impl->stream();
  // One deadline for the connection, TLS and the upgrade: a relay that takes the connection
  // and never answers is given up on when it runs out, as one that cannot be reached.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  beast::get_lowest_layer(ws).expires_at(deadline);
  error_code ec = co_await openTransport(ws.next_layer(), e);
  if (ec) {
    // A cancelled operation also shows up as an error, so the task's cancellation state decides
    // which exception the caller sees.
    if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
    throw WebSocketRefused(0, ec.message());
  }
  // The WebSocket layer has its own timer from here on, and the TCP stream's expiry must not run
  // beside it. The upgrade gets what is left: if 3 of 20 seconds are used, 17 remain.
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  // (Beast reads a zero handshake time-out as none at all.)
  timeouts.handshake_timeout = std::max<std::chrono::steady_clock::duration>(
      deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
  // An open connection may stay silent for any length of time without being dropped.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  // The headers are copied into the decorator, which Beast keeps and calls when it builds the
  // upgrade request.
  ws.set_option(websocket::stream_base::decorator([headers = options.headers](auto& request) {
    for (const auto& h : headers) request.set(h.name, h.value);
  }));
  ws.read_message_max(options.maxMessage);
  impl->limitMessages(options.maxMessage, options.maxFirstMessage);
  // Each message leaves as a single frame.
  ws.auto_fragment(false);
  // A client masks what it sends, through this buffer; Beast's 4 KiB default would cut a
  // 1 MiB record into 256 socket writes.
  ws.write_buffer_bytes(262144);
  websocket::response_type response;
  co_await ws.async_handshake(response, e.hostHeader, e.target, kRedirect(ec));
  if (ec) {
    if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
    // Beast's own upgrade errors come after a whole HTTP answer was read and judged; anything
    // else (time-out, closed at once, bytes that are not HTTP) means no answer came, and the
    // response object holds only its defaults then.
    const bool answered =
        ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category();
    throw WebSocketRefused(answered ? static_cast<int>(response.result_int()) : 0, ec.message());
  }
  impl->start();
  co_return impl;
}

// What went wrong with a request, as a phrase for inside brackets.
std::string failurePhrase(const error_code& ec) {
  if (ec == beast::error::timeout) return "the request timed out";
  // System messages may end in a full stop or spaces, which would look wrong inside brackets:
  // "Connection refused." becomes "connection refused".
  std::string text = ec.message();
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  // "Connection refused" reads "connection refused"; a leading abbreviation ("SSL ...") stays.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// Each step runs only if `ec` is still clear, so the first failure falls through to the single
// error check near the end.
template <typename Stream, typename... Args>
asio::awaitable<HttpResponse> postOn(const Endpoint& e, std::vector<HttpHeader> headers,
                                     std::string body, HttpTimeouts timeouts, Args&&... args) {
  Stream stream(std::forward<Args>(args)...);
  const auto start = std::chrono::steady_clock::now();
  // Until the answer's headers are in, the shorter deadline; then the rest of the whole one.
  beast::get_lowest_layer(stream).expires_at(start + std::min(timeouts.answer, timeouts.total));
  error_code ec = co_await openTransport(stream, e);
  http::request<http::string_body> request{http::verb::post, e.target, 11};
  request.set(http::field::host, e.hostHeader);
  for (const auto& h : headers) request.set(h.name, h.value);
  request.body() = std::move(body);
  // Derives Content-Length from the body, so it must come after the body is set.
  request.prepare_payload();
  if (!ec) co_await http::async_write(stream, request, kRedirect(ec));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // An answer body over 1 MiB ends as an `HttpFailure`.
  parser.body_limit(1u << 20);
  if (!ec) co_await http::async_read_header(stream, buffer, parser, kRedirect(ec));
  // An answer without a body can be complete once its headers are read, and then there is nothing
  // more to wait for.
  if (!ec && !parser.is_done()) {
    // Counted from the start of the request, not from now: with a total of 60 seconds and headers
    // after 5, the body has 55.
    beast::get_lowest_layer(stream).expires_at(start + timeouts.total);
    co_await http::async_read(stream, buffer, parser, kRedirect(ec));
  }
  if (ec) {
    if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
    throw HttpFailure(failurePhrase(ec));
  }
  auto response = parser.release();
  // Any HTTP status is returned, error statuses included; only a request without a usable answer
  // throws.
  co_return HttpResponse{static_cast<int>(response.result_int()), std::move(response.body())};
}

}  // namespace

asio::awaitable<std::shared_ptr<WebSocket>> WebSocket::connect(std::string url,
                                                               WebSocketOptions options) {
  // `e` and `options` live in this coroutine's frame and are passed on by reference, which holds
  // because the inner coroutine is awaited right here.
  const auto e = endpointOf(url);
  if (!e) throw WebSocketRefused(0, "The address is not a WebSocket URL.");
  auto executor = co_await asio::this_coro::executor;
  if (e->tls) {
    co_return co_await openWebSocket<ssl::stream<beast::tcp_stream>>(*e, options, executor,
                                                                     clientTls());
  }
  co_return co_await openWebSocket<beast::tcp_stream>(*e, options, executor);
}

asio::awaitable<HttpResponse> httpPost(std::string url, std::vector<HttpHeader> headers,
                                       std::string body, HttpTimeouts timeouts) {
  const auto e = endpointOf(url);
  if (!e) throw HttpFailure("the address is not an HTTP URL");
  auto executor = co_await asio::this_coro::executor;
  if (e->tls) {
    co_return co_await postOn<ssl::stream<beast::tcp_stream>>(
        *e, std::move(headers), std::move(body), timeouts, executor, clientTls());
  }
  co_return co_await postOn<beast::tcp_stream>(*e, std::move(headers), std::move(body), timeouts,
                                               executor);
}
