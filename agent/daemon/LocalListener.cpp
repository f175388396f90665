#include "daemon/LocalListener.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/Errors.hpp"
#include "daemon/PeerCheck.hpp"

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

namespace {

constexpr int kBacklog = 16;

}  // namespace

LocalListener::LocalListener(asio::any_io_executor executor) : acceptor_(std::move(executor)) {}

bool LocalListener::listen(const std::string& path, const platform::LogLine& log) {
  const stream_protocol::endpoint endpoint = LocalSocket::address(path);
  // A daemon that stopped without cleaning up leaves its socket file behind, and bind fails on
  // an existing file.
  ::unlink(endpoint.path().c_str());
  boost::system::error_code ec;
  acceptor_.open(stream_protocol(), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(kBacklog, ec);
  if (ec) {
    log("the local socket couldn't be opened (" + std::to_string(ec.value()) + ")");
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  // Screen helpers run as the users logged in, the daemon as root: every user must be able to
  // connect. Who may stay connected is the peer check's decision.
  ::chmod(endpoint.path().c_str(), 0666);
  return true;
}

asio::awaitable<void> LocalListener::acceptLoop(Accepted accepted) {
  if (!acceptor_.is_open()) co_return;
  for (;;) {
    boost::system::error_code ec;
    stream_protocol::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
      asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
      continue;
    }
    // A connection from any other program is dropped here, unanswered: its socket closes as it
    // goes out of scope. The check reads a few /proc files, quick enough for the executor.
    if (!peerCheck::isOurProgram(socket.native_handle())) continue;
    accepted(std::make_shared<LocalSocket>(std::move(socket)));
  }
}
