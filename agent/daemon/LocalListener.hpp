#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "daemon/LocalSocket.hpp"
#include "platform/Log.hpp"

// The daemon's end of the local socket: the socket file the screen helpers connect to, and the
// loop that accepts them. Only connections from this same program get through; any other
// process is disconnected at once without a word.
//
// Owned by the daemon for the life of the process. `listen` and `acceptLoop` run on the
// executor it was made with; accepted connections live on that executor too.
class LocalListener {
 public:
  using Accepted = std::function<void(std::shared_ptr<LocalSocket>)>;

  // How long the loop rests after a failed accept (out of descriptors, say) before it tries
  // again, rather than failing over and over as fast as it can.
  static constexpr auto kAcceptPause = std::chrono::milliseconds(100);

  explicit LocalListener(boost::asio::any_io_executor executor);

  // Opens the socket file at `path`, once at start: a stale file there is replaced, and the
  // file is open to every local user (the peer check guards it). When the socket cannot be
  // made, bound or listened on, logs "the local socket couldn't be opened (<errno>)" and returns
  // false; the daemon carries on without it.
  bool listen(const std::string& path, const platform::LogLine& log);

  // Accepts connections for as long as the task runs and hands each one from this program to
  // `accepted`, on the executor. Returns at once when `listen` failed. The listener must outlive
  // the loop; cancelling the task ends it with Cancelled.
  boost::asio::awaitable<void> acceptLoop(Accepted accepted);

 private:
  boost::asio::local::stream_protocol::acceptor acceptor_;
};
