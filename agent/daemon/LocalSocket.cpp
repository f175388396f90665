#include "daemon/LocalSocket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/Errors.hpp"
#include "base/Text.hpp"
#include "rfb/RfbError.hpp"

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

namespace {

// sun_path holds 108 bytes on Linux but 104 elsewhere; 103 and the terminating NUL fit both.
constexpr std::size_t kPathBytes = 103;

}  // namespace

asio::awaitable<std::shared_ptr<LocalSocket>> LocalSocket::connect(std::string path) {
  Socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(stream_protocol(), ec);
  if (ec) throw ShareError("no socket");
  const stream_protocol::endpoint endpoint = address(path);
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec && isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
  // A Unix-domain connect never waits: it either succeeds or fails at once, EAGAIN included
  // when the daemon's backlog is full. Asio takes EAGAIN for a connect in progress and then
  // reports success for a socket that never connected, so the peer's address confirms it.
  if (!ec) socket.remote_endpoint(ec);
  if (ec) throw ShareError("the system helper isn't running");
  // No SIGPIPE to switch off per socket here: on Linux every send of Asio's sockets passes
  // MSG_NOSIGNAL (BOOST_ASIO_HAS_MSG_NOSIGNAL, socket_ops::send), so writing to a connection
  // the other side has closed fails with EPIPE instead of killing the process.
  co_return std::make_shared<LocalSocket>(std::move(socket));
}

stream_protocol::endpoint LocalSocket::address(const std::string& path) {
  return stream_protocol::endpoint(path.substr(0, kPathBytes));
}

LocalSocket::LocalSocket(Socket socket)
    : socket_(std::move(socket)), fd_(socket_.native_handle()), writing_(socket_.get_executor()) {}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> LocalSocket::readChunk() {
  // Keeps the socket alive while the read is pending when its owners let go meanwhile.
  const auto keepAlive = weak_from_this().lock();
  if (closed_) co_return std::nullopt;
  std::vector<std::uint8_t> chunk(kReadSize);
  boost::system::error_code ec;
  const std::size_t n = co_await socket_.async_read_some(
      asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
    co_return std::nullopt;
  }
  chunk.resize(n);
  co_return chunk;
}

asio::awaitable<std::optional<std::string>> LocalSocket::readLine() {
  for (;;) {
    const auto unread = buffered();
    const auto end = std::find(unread.begin(), unread.end(), std::uint8_t{'\n'});
    if (end != unread.end()) {
      const auto length = static_cast<std::size_t>(end - unread.begin());
      std::string line =
          text::decodeUtf8(std::string_view(reinterpret_cast<const char*>(unread.data()), length));
      consume(length + 1);
      co_return line;
    }
    if (unread.size() >= kReadSize) co_return std::nullopt;
    auto chunk = co_await readChunk();
    if (!chunk) co_return std::nullopt;
    append(*chunk);
  }
}

asio::awaitable<void> LocalSocket::send(const nlohmann::json& message) {
  std::string line = message.dump();
  line.push_back('\n');
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line.data()),
                                            line.size());
  co_await write(bytes);
}

asio::awaitable<std::vector<std::uint8_t>> LocalSocket::read(std::size_t count) {
  while (buffered().size() < count) {
    auto chunk = co_await readChunk();
    if (!chunk) throw ChannelClosed();
    append(*chunk);
  }
  const auto unread = buffered();
  std::vector<std::uint8_t> out(unread.begin(), unread.begin() + count);
  consume(count);
  co_return out;
}

asio::awaitable<void> LocalSocket::write(std::span<const std::uint8_t> bytes) {
  const auto keepAlive = weak_from_this().lock();
  if (closed_) throw ChannelClosed();
  // One write at a time, each to its end: a second task's bytes wait instead of landing in
  // the middle of a line or an RFB message that is still going out.
  const AsyncMutex::Guard guard = co_await writing_.scoped();
  if (closed_) throw ChannelClosed();
  boost::system::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return;
  if (!closed_ && isCancelled(co_await asio::this_coro::cancellation_state)) {
    // Part of the bytes may have gone out: the stream cannot carry anything sound after them.
    close();
    throw Cancelled();
  }
  throw ChannelClosed();
}

void LocalSocket::close() noexcept {
  // shutdown(2) is safe beside a read or write in progress on another thread, and it wakes
  // them; closing the descriptor here would not, and its number could be reused under them.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

std::vector<std::uint8_t> LocalSocket::takeBuffered() {
  const auto unread = buffered();
  std::vector<std::uint8_t> out(unread.begin(), unread.end());
  buffer_.clear();
  start_ = 0;
  return out;
}

std::span<const std::uint8_t> LocalSocket::buffered() const {
  return std::span<const std::uint8_t>(buffer_).subspan(start_);
}

void LocalSocket::consume(std::size_t count) {
  start_ += count;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
}

void LocalSocket::append(std::span<const std::uint8_t> bytes) {
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
  start_ = 0;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}
