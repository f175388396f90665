#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/Async.hpp"
#include "relay/RelayLink.hpp"

// Bytes between one TCP connection (an ordinary RFB viewer such as libvncclient) and the
// viewer's relay link, both ways. `ended`, when given, is set once the link's side ended.
inline boost::asio::awaitable<void> bridgeToLink(boost::asio::ip::tcp::acceptor& acceptor,
                                                 std::shared_ptr<RelayLink> viewer,
                                                 std::atomic<bool>* ended = nullptr) {
  namespace asio = boost::asio;
  asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  // The link's side may end cleanly or with a lost connection, seen by either direction first;
  // `ended` is set before the viewer's socket closes, so a viewer that sees its connection end
  // also sees `ended`.
  auto up = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      const std::size_t n =
          co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
      try {
        co_await viewer->sendData(std::span(buffer.data(), n));
      } catch (...) {
        if (ended) *ended = true;
        throw;
      }
    }
  };
  auto down = [&]() -> asio::awaitable<void> {
    for (;;) {
      std::optional<ByteBuffer> chunk;
      try {
        chunk = co_await viewer->receiveData();
      } catch (...) {
        if (ended) *ended = true;
        throw;
      }
      if (!chunk) {
        if (ended) *ended = true;
        co_return;
      }
      co_await asio::async_write(socket, asio::buffer(chunk->data(), chunk->size()),
                                 asio::use_awaitable);
    }
  };
  try {
    co_await async::firstOf(up(), down());
  } catch (...) {
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}
