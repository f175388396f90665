#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

class RelayLink;

// How the helper wants to see a session.
struct ServeOptions {
  std::optional<int> listen;            // the bridge's port; a free one when none
  bool open = false;                    // start vncviewer on the bridge
  std::optional<std::string> snapshot;  // be the RFB client and save a settled picture
  std::optional<int> snapshotAfter;     // seconds after the start, instead of once settled
};

// What serving needs, checked and taken before the invite is made or the computer is reached,
// so that bad input is reported before anyone has been asked: the bridge's port is bound, and
// the snapshot's file can be written.
struct PreparedSession {
  ServeOptions options;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
};

// Throws ShareError naming what is wrong.
PreparedSession prepareSession(const boost::asio::any_io_executor& executor, ServeOptions options);

// Serves one session on a secured link until it ends, printing the "bridge:" or "snapshot:"
// line, then "session:" and "session ended:" with the reason. Returns the exit status: 1 when
// the session ended for a fault (the relay lost or broke it), else 0. Either a loopback bridge for
// one ordinary VNC viewer, or this program's own RFB client for a snapshot (through a bridge of its
// own on a free loopback port). The link is read from the start, so a session that ends before any
// viewer attached closes the bridge as well. SIGINT and SIGTERM end the session. Throws ShareError
// when the session cannot be served (a port taken, no picture for the snapshot). Runs on the
// program's executor; closes the link when it returns.
boost::asio::awaitable<int> serveSession(std::shared_ptr<RelayLink> link, PreparedSession prepared);

// Prints one line on standard output and flushes it at once: scripts read these as they come.
void say(const std::string& line);
