#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "base/SocketBacklog.hpp"
#include "rfb/ByteChannel.hpp"
#include "rfb/RfbError.hpp"

// A ByteChannel over an Asio stream socket (TCP in the development tools). Call it only from
// the socket's executor. The end of the stream, a reset and a close of ours all read as
// ChannelClosed; a cancelled wait stays Asio's operation_aborted.
template <typename Socket>
class StreamChannel : public ByteChannel {
 public:
  explicit StreamChannel(Socket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<std::vector<std::uint8_t>> read(std::size_t count) override {
    std::vector<std::uint8_t> data(count);
    if (count == 0) co_return data;
    boost::system::error_code ec;
    co_await boost::asio::async_read(socket_, boost::asio::buffer(data),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    fail(ec);
    co_return data;
  }

  boost::asio::awaitable<void> write(std::span<const std::uint8_t> bytes) override {
    boost::system::error_code ec;
    co_await boost::asio::async_write(socket_, boost::asio::buffer(bytes.data(), bytes.size()),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    fail(ec);
  }

  void close() noexcept override {
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  std::size_t queued() const override {
    return closed_ ? 0 : socketBacklog(const_cast<Socket&>(socket_).native_handle());
  }

 private:
  void fail(const boost::system::error_code& ec) const {
    namespace error = boost::asio::error;
    if (!ec) return;
    if (closed_ || ec == error::eof || ec == error::connection_reset || ec == error::broken_pipe ||
        ec == error::bad_descriptor) {
      throw ChannelClosed();
    }
    throw boost::system::system_error(ec);
  }

  Socket socket_;
  bool closed_ = false;
};
