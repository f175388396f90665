#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/Notifier.hpp"

// A slow link between two loopback TCP ends, in user space (the test kernels have no netem):
// it accepts one connection on 127.0.0.1, connects it to `target`, and carries each direction
// at `rate` bytes per second, each byte arriving `delay` after it left. Like a router, it
// holds only what is on the wire plus a small queue (`buffer`); beyond that it stops reading,
// so the sender's own socket backs up as it would behind a real bottleneck. Its sockets get
// small receive buffers for the same reason. Runs on its own thread until destroyed.
class LinkEmulator {
 public:
  struct Shape {
    std::chrono::milliseconds delay{40};
    std::uint64_t rate = 500000;  // bytes per second: 4 Mbit/s
    std::size_t buffer = 32768;
  };

  LinkEmulator(boost::asio::ip::tcp::endpoint target, Shape shape)
      : shape_(shape), acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    const boost::asio::socket_base::receive_buffer_size small(16384);
    acceptor_.set_option(small);
    boost::asio::co_spawn(io_, serve(target), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LinkEmulator() {
    io_.stop();
    thread_.join();
  }
  LinkEmulator(const LinkEmulator&) = delete;
  LinkEmulator& operator=(const LinkEmulator&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  using Clock = std::chrono::steady_clock;
  using Socket = boost::asio::ip::tcp::socket;

  struct Direction {
    explicit Direction(boost::asio::any_io_executor executor) : changed(std::move(executor)) {}
    struct Piece {
      Clock::time_point due;
      std::vector<std::uint8_t> bytes;
    };
    std::deque<Piece> pieces;
    std::size_t held = 0;
    Clock::time_point free{};  // when the wire is free for the next byte
    bool ended = false;
    Notifier changed;
  };

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::endpoint target) {
    auto from =
        std::make_shared<Socket>(co_await acceptor_.async_accept(boost::asio::use_awaitable));
    auto to = std::make_shared<Socket>(io_);
    to->open(boost::asio::ip::tcp::v4());
    to->set_option(boost::asio::socket_base::receive_buffer_size(16384));
    co_await to->async_connect(target, boost::asio::use_awaitable);
    for (auto* s : {from.get(), to.get()}) s->set_option(boost::asio::ip::tcp::no_delay(true));
    auto up = std::make_shared<Direction>(io_.get_executor());
    auto down = std::make_shared<Direction>(io_.get_executor());
    boost::asio::co_spawn(io_, take(from, up), boost::asio::detached);
    boost::asio::co_spawn(io_, give(to, up), boost::asio::detached);
    boost::asio::co_spawn(io_, take(to, down), boost::asio::detached);
    boost::asio::co_spawn(io_, give(from, down), boost::asio::detached);
  }

  // Reads what the sender sends while the link has room, timing each piece onto the wire.
  boost::asio::awaitable<void> take(std::shared_ptr<Socket> source, std::shared_ptr<Direction> d) {
    const std::size_t onWire = static_cast<std::size_t>(shape_.rate * shape_.delay.count() / 1000);
    std::vector<std::uint8_t> area(4096);
    for (;;) {
      while (d->held >= onWire + shape_.buffer) co_await d->changed.wait();
      boost::system::error_code ec;
      const std::size_t n = co_await source->async_read_some(
          boost::asio::buffer(area), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
      const auto now = Clock::now();
      d->free = std::max(d->free, now) +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(n) / static_cast<double>(shape_.rate)));
      d->pieces.push_back({d->free + shape_.delay, {area.begin(), area.begin() + n}});
      d->held += n;
      d->changed.notify();
    }
    d->ended = true;
    d->changed.notify();
  }

  // Delivers each piece when it is due.
  boost::asio::awaitable<void> give(std::shared_ptr<Socket> sink, std::shared_ptr<Direction> d) {
    boost::asio::steady_timer timer(io_);
    for (;;) {
      if (d->pieces.empty()) {
        if (d->ended) break;
        co_await d->changed.wait();
        continue;
      }
      timer.expires_at(d->pieces.front().due);
      co_await timer.async_wait(boost::asio::use_awaitable);
      auto piece = std::move(d->pieces.front());
      d->pieces.pop_front();
      boost::system::error_code ec;
      co_await boost::asio::async_write(
          *sink, boost::asio::buffer(piece.bytes),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      d->held -= piece.bytes.size();
      d->changed.notify();
      if (ec) break;
    }
    boost::system::error_code ignored;
    sink->shutdown(Socket::shutdown_send, ignored);
  }

  Shape shape_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};
