#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

// A bidirectional byte stream that an RFB session runs over (the sealed relay channel, the
// local socket, a TCP connection in tools). Reads and writes are called from one executor;
// one read and one write may be outstanding at the same time.
class ByteChannel {
 public:
  virtual ~ByteChannel() = default;

  // Exactly `count` bytes, waiting as long as needed; 0 returns at once. Throws
  // ChannelClosed when the stream ends first.
  virtual boost::asio::awaitable<std::vector<std::uint8_t>> read(std::size_t count) = 0;

  // Sends all of `bytes` as one unit of the transport. The bytes must stay valid until the
  // call completes. Throws when the stream is closed or broken.
  virtual boost::asio::awaitable<void> write(std::span<const std::uint8_t> bytes) = 0;

  // Closes the stream without waiting; never fails; may be called again. Reads and writes
  // waiting in other tasks then fail, so loops blocked on the channel end.
  virtual void close() noexcept = 0;

  // Bytes written that have not yet left for the other end: what a new write would queue
  // behind. A channel that cannot tell says 0, and its sessions are paced as if it kept up.
  virtual std::size_t queued() const { return 0; }
};
