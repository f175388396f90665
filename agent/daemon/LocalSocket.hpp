#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/AsyncMutex.hpp"
#include "rfb/ByteChannel.hpp"

// One connection between the service daemon and a screen helper over the Unix-domain socket.
// It first carries JSON control lines (`readLine`, `send`), then, on the same connection, the
// raw RFB stream (`read`, `write`, `readChunk`), so the RFB server runs over it unchanged.
//
// Shared: the daemon's provider and its session tasks, or the screen helper's control loop and
// its RFB server, hold it through a shared_ptr. Everything but `close` runs on the executor of
// the socket it was made with (one thread, or a strand); a connection has one reader at a time
// (lines until "ready" or "session", then one byte reader), while writes may come from several
// tasks and go out one whole write after another. `close` may be called from any thread.
class LocalSocket : public ByteChannel, public std::enable_shared_from_this<LocalSocket> {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  // The most a single read takes, and so the longest line `readLine` looks for.
  static constexpr std::size_t kReadSize = 65536;

  // Connects to the daemon's socket at `path` on the calling task's executor. Throws
  // ShareError "no socket" when no socket can be made, and ShareError "the system helper isn't
  // running" when nothing accepts the connection.
  static boost::asio::awaitable<std::shared_ptr<LocalSocket>> connect(std::string path);

  // The address of the socket file at `path`: its first 103 bytes, which both ends keep to so
  // that a long path names the same file on either side.
  static boost::asio::local::stream_protocol::endpoint address(const std::string& path);

  // Takes over a connected socket (one the daemon accepted, or one end of a pair in tests).
  explicit LocalSocket(Socket socket);
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;

  // One read of at most kReadSize bytes, bypassing the buffer of unread bytes; nothing at the
  // end of the stream, after `close` or on an error.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> readChunk();

  // The next line without its line feed, as text (ill-formed UTF-8 becomes U+FFFD). Nothing at
  // the end of the stream, or when kReadSize bytes are buffered without a line feed (they are
  // left in place).
  boost::asio::awaitable<std::optional<std::string>> readLine();

  // Sends a control message as one compact JSON line. Throws the serializer's error, or
  // ChannelClosed.
  boost::asio::awaitable<void> send(const nlohmann::json& message);

  // Exactly `count` bytes: those already buffered first, then from the socket. 0 returns at
  // once. Throws ChannelClosed when the stream ends first.
  boost::asio::awaitable<std::vector<std::uint8_t>> read(std::size_t count) override;

  // Writes all of `bytes`; writes from several tasks never interleave. Throws ChannelClosed when
  // the connection is closed or broken. A task cancelled during a write closes the connection
  // (part of the bytes may have left) and leaves with Cancelled.
  boost::asio::awaitable<void> write(std::span<const std::uint8_t> bytes) override;

  // Shuts the connection down in both directions, once; later calls do nothing. Any thread.
  // A pending read then sees the end of the stream and a pending write fails; the descriptor
  // itself is released only when this object is destroyed.
  void close() noexcept override;

  // Hands over the bytes received but not yet consumed by `readLine` or `read`, and forgets
  // them: the bytes that came together with the "ready" line are the first of the RFB stream.
  std::vector<std::uint8_t> takeBuffered();

  // The connected descriptor, for asking the kernel about the peer; still owned by this object.
  int descriptor() const { return fd_; }

 private:
  std::span<const std::uint8_t> buffered() const;
  void consume(std::size_t count);
  void append(std::span<const std::uint8_t> bytes);

  Socket socket_;
  // The descriptor as `close` sees it from other threads: fixed for the object's life.
  const int fd_;
  std::atomic<bool> closed_{false};
  // Unread bytes are buffer_[start_ ...]; consumed bytes are dropped when more arrive, so
  // reading many small RFB messages from one chunk does not move the rest each time.
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  AsyncMutex writing_;
};
