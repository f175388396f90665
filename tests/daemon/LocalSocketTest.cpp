// LocalSocket over real Unix-domain socket pairs: lines, bytes, writes and closing.
#include "daemon/LocalSocket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "Tasks.hpp"
#include "rfb/RfbError.hpp"

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Runs what is ready now and nothing more: a task started before has then either ended or is
// waiting for something that has not happened yet.
void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// A LocalSocket under test and the other end of its connection, which the test writes to and
// reads from directly.
struct Pair {
  explicit Pair(asio::io_context& io) : peer(io) {
    Socket ours(io);
    asio::local::connect_pair(ours, peer);
    fd = ours.native_handle();
    socket = std::make_shared<LocalSocket>(std::move(ours));
  }

  void peerWrites(const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }

  Socket peer;
  int fd = -1;
  std::shared_ptr<LocalSocket> socket;
};

// Whether the task fails with ChannelClosed.
bool failsClosed(asio::io_context& io, asio::awaitable<void> task) {
  try {
    runTask(io, std::move(task));
  } catch (const ChannelClosed&) {
    return true;
  }
  return false;
}

struct LinesCase {
  const char* name;
  std::vector<std::string> chunks;  // each written once the reader waits for more
  bool peerCloses;
  std::vector<std::optional<std::string>> lines;
  std::string rest;  // still buffered afterwards
};

TEST(LocalSocketLines, LinesComeWholeFromTheBytesAlreadyReadFirst) {
  const std::string hello = R"({"type":"hello","console":true})";
  const std::string ready = R"({"type":"ready"})";
  const std::vector<LinesCase> cases = {
      {"two lines in one chunk", {hello + "\n" + ready + "\n"}, false, {hello, ready}, ""},
      {"a line split over chunks", {R"({"type":)", R"("ready"})", "\n"}, false, {ready}, ""},
      {"bytes after ready stay buffered",
       {ready + "\nRFB 003.008\n"},
       false,
       {ready},
       "RFB 003.008\n"},
      {"ill-formed UTF-8",
       {"caf\xC3\xA9 \xFF \xE2\x82 \xED\xA0\x80 \xF0\x9F\x98\x80\n"},
       false,
       {"caf\xC3\xA9 " + kReplacement + " " + kReplacement + " " + kReplacement + kReplacement +
        kReplacement + " \xF0\x9F\x98\x80"},
       ""},
      {"the end of the stream", {hello + "\npartial"}, true, {hello, std::nullopt}, "partial"},
  };
  for (const LinesCase& c : cases) {
    asio::io_context io;
    Pair pair(io);
    std::vector<std::optional<std::string>> lines;
    auto reader = [&]() -> asio::awaitable<void> {
      while (lines.size() < c.lines.size()) lines.push_back(co_await pair.socket->readLine());
    };
    auto task = spawn(io, reader());
    for (const std::string& chunk : c.chunks) {
      pair.peerWrites(chunk);
      settle(io);
    }
    if (c.peerCloses) pair.peer.close();
    settle(io);
    // Nothing more will come: a reader that wanted another read would still be waiting.
    ASSERT_TRUE(task->done) << c.name;
    task->get();
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(textOf(pair.socket->takeBuffered()), c.rest) << c.name;
    EXPECT_TRUE(pair.socket->takeBuffered().empty()) << c.name;
  }
}

TEST(LocalSocketLines, TooLongALineGivesNothingAndKeepsTheBytes) {
  asio::io_context io;
  Pair pair(io);
  const std::string noLineFeed(70000, 'x');
  pair.peerWrites(noLineFeed);
  std::string kept;
  runTask(io, [&]() -> asio::awaitable<void> {
    const std::optional<std::string> first = co_await pair.socket->readLine();
    CO_ASSERT_TRUE(!first);
    // The connection is still open: the second call gives up on the buffer alone.
    const std::optional<std::string> second = co_await pair.socket->readLine();
    CO_ASSERT_TRUE(!second);
    kept = textOf(pair.socket->takeBuffered());
    CO_ASSERT_TRUE(kept.size() >= LocalSocket::kReadSize);
    kept += textOf(co_await pair.socket->read(noLineFeed.size() - kept.size()));
  }());
  EXPECT_EQ(kept, noLineFeed);
}

TEST(LocalSocketBytes, ReadTakesTheBufferedBytesFirstAndWaitsForTheRest) {
  asio::io_context io;
  Pair pair(io);
  const std::string ready = R"({"type":"ready"})";
  pair.peerWrites(ready + "\nRFB 003");
  std::optional<std::string> line;
  runTask(io, [&]() -> asio::awaitable<void> { line = co_await pair.socket->readLine(); }());
  EXPECT_EQ(line, ready);
  Bytes version;
  auto reader = [&]() -> asio::awaitable<void> { version = co_await pair.socket->read(12); };
  auto task = spawn(io, reader());
  settle(io);
  EXPECT_FALSE(task->done);
  pair.peerWrites(".008\n");
  runUntil(io, [&] { return task->done; });
  task->get();
  EXPECT_EQ(textOf(version), "RFB 003.008\n");
}

TEST(LocalSocketBytes, ReadOfNothingReturnsAtOnce) {
  asio::io_context io;
  Pair pair(io);
  std::optional<Bytes> read;
  auto reader = [&]() -> asio::awaitable<void> { read = co_await pair.socket->read(0); };
  auto task = spawn(io, reader());
  settle(io);
  ASSERT_TRUE(task->done);
  task->get();
  EXPECT_EQ(read, Bytes{});
}

TEST(LocalSocketBytes, ReadFailsClosedWhenTheStreamEndsFirst) {
  asio::io_context io;
  Pair pair(io);
  pair.peerWrites("RFB");
  pair.peer.close();
  EXPECT_TRUE(
      failsClosed(io, [&]() -> asio::awaitable<void> { co_await pair.socket->read(12); }()));
}

TEST(LocalSocketBytes, SendWritesOneCompactLine) {
  asio::io_context io;
  Pair pair(io);
  const nlohmann::json session = {{"type", "session"}, {"who", "Ann"}, {"maxHeight", 900}};
  runTask(io, [&]() -> asio::awaitable<void> { co_await pair.socket->send(session); }());
  std::string line;
  asio::read_until(pair.peer, asio::dynamic_buffer(line), '\n');
  EXPECT_EQ(line, "{\"maxHeight\":900,\"type\":\"session\",\"who\":\"Ann\"}\n");
}

TEST(LocalSocketBytes, WritesFromTwoTasksLeaveOneAfterTheOther) {
  asio::io_context io;
  Pair pair(io);
  // Far more than the socket buffer holds, so each write goes out in many pieces.
  const Bytes as(1 << 20, 'a'), bs(1 << 20, 'b');
  std::string received(as.size() + bs.size(), '\0');
  const std::span<const std::uint8_t> aSpan(as), bSpan(bs);
  auto writeA = [&]() -> asio::awaitable<void> { co_await pair.socket->write(aSpan); };
  auto writeB = [&]() -> asio::awaitable<void> { co_await pair.socket->write(bSpan); };
  auto readAll = [&]() -> asio::awaitable<void> {
    co_await asio::async_read(pair.peer, asio::buffer(received), asio::use_awaitable);
  };
  auto a = spawn(io, writeA());
  auto b = spawn(io, writeB());
  auto r = spawn(io, readAll());
  runUntil(io, [&] { return a->done && b->done && r->done; });
  a->get();
  b->get();
  r->get();
  const std::string aThenB = textOf(as) + textOf(bs), bThenA = textOf(bs) + textOf(as);
  EXPECT_TRUE(received == aThenB || received == bThenA);
}

TEST(LocalSocketClose, CloseFromAnotherThreadEndsAPendingReadOnce) {
  asio::io_context io;
  Pair pair(io);
  std::optional<std::optional<Bytes>> chunk;
  auto reader = [&]() -> asio::awaitable<void> { chunk = co_await pair.socket->readChunk(); };
  auto task = spawn(io, reader());
  settle(io);
  ASSERT_FALSE(task->done);
  std::thread([&] { pair.socket->close(); }).join();
  runUntil(io, [&] { return task->done; });
  task->get();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_FALSE(chunk->has_value());

  const Bytes bytes = {1, 2, 3};
  const std::span<const std::uint8_t> span(bytes);
  EXPECT_TRUE(
      failsClosed(io, [&]() -> asio::awaitable<void> { co_await pair.socket->write(span); }()));
  // The other side has seen the end of the stream.
  char byte;
  boost::system::error_code ec;
  asio::read(pair.peer, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);

  // Closing again does nothing, and neither close gives the descriptor up: a pending
  // operation elsewhere never finds its number reused. The object's end releases it.
  pair.socket->close();
  EXPECT_NE(::fcntl(pair.fd, F_GETFD), -1);
  pair.socket.reset();
  EXPECT_EQ(::fcntl(pair.fd, F_GETFD), -1);
}

TEST(LocalSocketClose, WritesFailClosedOnceEitherSideHasClosed) {
  const std::vector<std::pair<const char*, std::function<void(Pair&)>>> cases = {
      {"closed here", [](Pair& pair) { pair.socket->close(); }},
      {"closed by the other side", [](Pair& pair) { pair.peer.close(); }},
  };
  for (const auto& [name, closeIt] : cases) {
    asio::io_context io;
    Pair pair(io);
    closeIt(pair);
    const nlohmann::json hello = {{"type", "hello"}, {"console", false}};
    // A broken pipe would kill the test process if sends could raise SIGPIPE.
    EXPECT_TRUE(
        failsClosed(io, [&]() -> asio::awaitable<void> { co_await pair.socket->send(hello); }()))
        << name;
  }
}

}  // namespace
