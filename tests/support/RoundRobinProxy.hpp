#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

// A TCP load balancer of the test's own on a free loopback port, as a deployment puts in front
// of its relay instances: every accepted connection goes to the next loopback port of its
// targets in turn, skipping one that refuses (an instance that died), and its bytes are copied
// both ways, each direction reading again only once its last piece is written, so a slow end
// holds the other back as it would through a real balancer. Runs on its own thread; the
// targets may be changed from any thread and apply to the connections accepted after.
class RoundRobinProxy {
 public:
  explicit RoundRobinProxy(std::vector<std::uint16_t> targets)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        targets_(std::move(targets)) {
    boost::asio::co_spawn(io_, acceptLoop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RoundRobinProxy() {
    io_.stop();
    thread_.join();
  }
  RoundRobinProxy(const RoundRobinProxy&) = delete;
  RoundRobinProxy& operator=(const RoundRobinProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string site() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void setTargets(std::vector<std::uint16_t> targets) {
    const std::lock_guard lock(mutex_);
    targets_ = std::move(targets);
  }

  // Stops taking connections and ends the ones it carries, as a balancer taken down would.
  void stop() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (const auto& weak : open_) {
        if (const auto socket = weak.lock()) socket->close(ignored);
      }
    });
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using Socket = std::shared_ptr<tcp::socket>;

  boost::asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto client = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      co_await acceptor_.async_accept(*client,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec == boost::asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (ec) continue;
      boost::asio::co_spawn(io_, carry(client), boost::asio::detached);
    }
  }

  // The next target that takes the connection, trying each once. The connection comes from
  // the client's own loopback address, as from a balancer that keeps client addresses, so that
  // what the relay counts per client is still counted per client.
  boost::asio::awaitable<Socket> connectNext(const tcp::endpoint& client) {
    std::vector<std::uint16_t> targets;
    std::size_t first = 0;
    {
      const std::lock_guard lock(mutex_);
      targets = targets_;
      first = next_++;
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
      auto server = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      server->open(tcp::v4(), ec);
      if (!ec) server->bind({client.address(), 0}, ec);
      if (ec) co_return nullptr;
      co_await server->async_connect(
          {boost::asio::ip::make_address("127.0.0.1"), targets[(first + i) % targets.size()]},
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (!ec) co_return server;
    }
    co_return nullptr;
  }

  boost::asio::awaitable<void> carry(Socket client) {
    boost::system::error_code ec;
    const auto from = client->remote_endpoint(ec);
    if (ec) co_return;
    const Socket server = co_await connectNext(from);
    if (!server) co_return;
    open_.push_back(client);
    open_.push_back(server);
    std::erase_if(open_, [](const std::weak_ptr<tcp::socket>& s) { return s.expired(); });
    boost::asio::co_spawn(io_, copy(client, server), boost::asio::detached);
    co_await copy(server, client);
  }

  // One direction: an end's half-close is passed on as such; a failure ends both.
  static boost::asio::awaitable<void> copy(Socket from, Socket to) {
    std::vector<std::uint8_t> buffer(65536);
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = co_await from->async_read_some(
          boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec == boost::asio::error::eof) {
        to->shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
      if (!ec) {
        co_await boost::asio::async_write(
            *to, boost::asio::buffer(buffer.data(), n),
            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
      if (ec) {
        from->close(ec);
        to->close(ec);
        co_return;
      }
    }
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::mutex mutex_;
  std::vector<std::uint16_t> targets_;
  std::size_t next_ = 0;
  std::vector<std::weak_ptr<tcp::socket>> open_;  // on the proxy's thread only
  std::thread thread_;
};
