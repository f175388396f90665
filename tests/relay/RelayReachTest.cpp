// What the relay client says when the relay cannot be reached, or answers badly, with a
// scripted server on a loopback port in place of the relay.
#include <openssl/sha.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "Tasks.hpp"
#include "base/Base64.hpp"
#include "relay/ShareInvite.hpp"
#include "relay/ShareRelay.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Long enough for any loopback answer, short enough to keep the test quick; the scripted
// servers that never answer leave the client to give up on it.
constexpr auto kShortTimeout = std::chrono::milliseconds(300);

// A server on 127.0.0.1 that treats every connection the same way.
class ScriptedServer {
 public:
  using Script = std::function<asio::awaitable<void>(tcp::socket&)>;

  // The acceptor is bound and listening once this returns, so port() and site() are valid before
  // the io_context has run. Port 0 lets the system pick a free port, which keeps the cases from
  // clashing over a fixed one.
  ScriptedServer(asio::io_context& io, Script script)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)) {
    // serve() makes progress only while the io_context runs, and it uses this object's members, so
    // the server has to stay alive and in place during that run.
    asio::co_spawn(io, serve(), asio::detached);
  }

  std::string site() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Accepts in a loop and gives each connection a coroutine of its own, so a script that stays
  // silent does not hold up the next accept. The first accept error ends the loop.
  asio::awaitable<void> serve() {
    for (;;) {
      boost::system::error_code ec;
      // The socket is shared with the connection's coroutine, which goes on after this turn of the
      // loop has ended.
      auto socket = std::make_shared<tcp::socket>(
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec)));
      if (ec) co_return;
      asio::co_spawn(
          acceptor_.get_executor(),
          [socket, script = script_]() -> asio::awaitable<void> {
            // requestHead() and answer() throw when the connection fails, which is how a script
            // stops early. sayNothing() takes its read errors as a code instead.
            try {
              co_await script(*socket);
            } catch (const std::exception&) {
              // The client went away: nothing to do.
            }
          },
          asio::detached);
    }
  }

  tcp::acceptor acceptor_;
  Script script_;
};

// Holds a connection open without a word until the client leaves.
asio::awaitable<void> sayNothing(tcp::socket& socket) {
  // Incoming bytes are read and dropped one at a time. A pending read is what notices the client
  // leaving: it then completes with an error, which lands in ec and ends the loop without an
  // exception.
  char byte;
  boost::system::error_code ec;
  co_await socket.async_read_some(asio::buffer(&byte, 1),
                                  asio::redirect_error(asio::use_awaitable, ec));
  while (!ec) {
    co_await socket.async_read_some(asio::buffer(&byte, 1),
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Reads up to the blank line that ends the request's headers. The read may pull in more than that,
// so the result is cut to the n bytes up to and including the delimiter. Throws if the client
// closes first.
asio::awaitable<std::string> requestHead(tcp::socket& socket) {
  asio::streambuf buffer;
  const std::size_t n =
      co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
  co_return std::string(asio::buffers_begin(buffer.data()),
                        asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(n));
}

// The text is taken by value so that it lives in the coroutine's frame until the write completes,
// even when the caller passes a temporary.
asio::awaitable<void> answer(tcp::socket& socket, std::string text) {
  co_await asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
}

// Accepts the WebSocket upgrade, then sends one unmasked text frame.
asio::awaitable<void> upgradeThenSend(tcp::socket& socket, std::string first) {
  // The handshake reply depends on the client's key, so the request has to be read before anything
  // can be built.
  const std::string head = co_await requestHead(socket);
  const std::string name = "Sec-WebSocket-Key: ";
  const auto at = head.find(name);
  // The value runs from the end of the header's name to the line's end. With the name 19
  // characters long and a key of 24, the line ends 43 past `at`, and 43 - 19 leaves 24. The
  // WebSocket standard's fixed GUID is appended, and the base64 of the SHA-1 of both is the accept
  // value a client checks.
  const std::string key = head.substr(at + name.size(), head.find("\r\n", at) - at - name.size()) +
                          "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  std::string frame =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      base64::encode(digest) + "\r\n\r\n";
  frame.push_back(static_cast<char>(0x81));  // a whole text message
  // Below 126 the length is the second byte itself: 7 for "[1,2,3]". Longer messages here take the
  // 64-bit form, 127 followed by eight bytes, highest first, so 200000 (0x30D40) ends in 03 0D 40.
  // The top bit of the second byte stays clear, which marks the frame as unmasked.
  if (first.size() < 126) {
    frame.push_back(static_cast<char>(first.size()));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((first.size() >> shift) & 0xFF));
    }
  }
  co_await answer(socket, frame + first);
  // Keeping the connection open makes the message itself decide the client's answer, not a close
  // that follows it.
  co_await sayNothing(socket);
}

// Makes one connection attempt and turns its outcome into text: the ShareError's description, or
// "(connected)" if nothing was thrown. Client and scripted server share the io_context, so running
// the task moves both sides along.
std::string sentenceOf(asio::io_context& io, const std::string& site) {
  try {
    // (The list is built before co_await: GCC 12 cannot keep a braced list alive across it.)
    const ShareRelay::QueryItems query = {{"code", "482913507"}};
    // The lambda captures by reference and is called on the spot. Its closure is a temporary that
    // lasts until runTask returns, so the coroutine may use the captures throughout.
    runTask(io, [&]() -> asio::awaitable<void> {
      co_await ShareRelay::connect(site, "/api/share/agent", query, "Quillmarch-Agent/1",
                                   std::nullopt, {}, kShortTimeout);
    }());
  } catch (const ShareError& e) {
    return e.description();
  }
  return "(connected)";
}

// Starts with a space because the tests put the host directly in front of it.
const std::string kUnreachable =
    " couldn't be reached. Check the internet connection and try again.";

TEST(RelayReach, RelaysThatDoNotAnswerTheUpgradeCannotBeReached) {
  struct Case {
    std::string name;
    ScriptedServer::Script script;
    std::string sentence;  // after the host
  };
  const std::vector<Case> cases = {
      Case{"takes the connection and stays silent", sayNothing, kUnreachable},
      Case{"closes at once",
           [](tcp::socket& socket) -> asio::awaitable<void> {
             // Closes without reading, so the client loses the connection before its request has
             // been taken.
             socket.close();
             co_return;
           },
           kUnreachable},
      Case{"reads the request and closes",
           [](tcp::socket& socket) -> asio::awaitable<void> {
             co_await requestHead(socket);
             socket.close();
           },
           kUnreachable},
      Case{"answers with bytes that are not HTTP",
           [](tcp::socket& socket) -> asio::awaitable<void> {
             co_await requestHead(socket);
             co_await answer(socket, "SSH-2.0-OpenSSH_9.2\r\n\r\n");
             co_await sayNothing(socket);
           },
           kUnreachable},
      Case{"begins an answer and stops",
           [](tcp::socket& socket) -> asio::awaitable<void> {
             // The status line is never finished and the connection stays open, so the client has
             // to give up by its own timeout.
             co_await requestHead(socket);
             co_await answer(socket, "HTTP/1.1 101 Swi");
             co_await sayNothing(socket);
           },
           kUnreachable},
      Case{"answers 500",
           [](tcp::socket& socket) -> asio::awaitable<void> {
             // This is a complete HTTP response, so the expected sentence carries the status
             // instead of calling the host unreachable.
             co_await requestHead(socket);
             co_await answer(socket,
                             "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
             co_await sayNothing(socket);
           },
           " refused the connection (500)."},
      Case{"upgrades, then sends 200 KB as its first message",
           [](tcp::socket& socket) { return upgradeThenSend(socket, std::string(200000, 'x')); },
           " sent a message too large to read."},
      Case{"upgrades, then sends a first message that is no JSON object",
           [](tcp::socket& socket) { return upgradeThenSend(socket, "[1,2,3]"); },
           "'s answer couldn't be read."},
  };
  for (const Case& c : cases) {
    // A new io_context and server for each case keep leftover coroutines of one script out of the
    // next.
    asio::io_context io;
    ScriptedServer server(io, c.script);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(sentenceOf(io, server.site()), host + c.sentence) << c.name;
  }
}

TEST(RelayReach, InviteRequestsWithoutAnAnswerSayWhyInBrackets) {
  struct Case {
    std::string name;
    // A function and not a string, because the port is known only once the case's server exists.
    std::function<std::string(const ScriptedServer&)> site;
    std::string why;
  };
  const std::vector<Case> cases = {
      Case{"silent service", [](const ScriptedServer& s) { return s.site(); },
           "the request timed out"},
      Case{"not an HTTP site",
           [](const ScriptedServer& s) { return "ftp://127.0.0.1:" + std::to_string(s.port()); },
           "the address is not an HTTP URL"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    ScriptedServer server(io, sayNothing);
    // Stays as it is if createInvite returns normally, so an unexpected success shows up as a
    // readable mismatch.
    std::string sentence = "(invite made)";
    try {
      runTask(io, [&]() -> asio::awaitable<void> {
        co_await ShareRelay::createInvite(c.site(server), "token", "Helper", std::nullopt,
                                          HttpTimeouts{kShortTimeout, std::chrono::seconds(60)});
      }());
    } catch (const ShareError& e) {
      sentence = e.description();
    }
    // The host is expected without its scheme, so the ftp case yields the same host text as the
    // silent one.
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(sentence, host + " couldn't be reached (" + c.why + ").") << c.name;
  }
}

}  // namespace
