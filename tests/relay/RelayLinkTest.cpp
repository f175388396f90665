// RelayLink, RelayChannel and the handshake over in-memory WebSocket pairs.
#include "relay/RelayLink.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeWebSocket.hpp"
#include "Tasks.hpp"
#include "base/Base64.hpp"
#include "base/Bytes.hpp"
#include "e2e/SecureSession.hpp"
#include "relay/ShareRelay.hpp"
#include "rfb/RfbError.hpp"
#include "unattended/Unattended.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Runs a task that must fail with a ShareError; returns it.
ShareError shareErrorOf(asio::io_context& io, asio::awaitable<void> task) {
  // Only ShareError is caught; an exception of another type leaves this function and fails the
  // test by itself.
  try {
    runTask(io, std::move(task));
  } catch (const ShareError& e) {
    return e;
  }
  ADD_FAILURE() << "no ShareError";
  return ShareError("(none)");
}

// Two links facing each other over an in-memory socket pair. A test may work through the links or
// reach past them to the sockets to put in frames a real link wouldn't send. Tests that use up a
// link replace these members with a new pair.
class Links : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the sockets and links that were made on its
  // executor.
  asio::io_context io;
  std::shared_ptr<FakeWebSocket> agentSocket, viewerSocket;
  std::shared_ptr<RelayLink> agent, viewer;

  Links() {
    std::tie(agentSocket, viewerSocket) = FakeWebSocket::pair(io.get_executor());
    agent = std::make_shared<RelayLink>(agentSocket, ShareRelay::serviceHostName());
    viewer = std::make_shared<RelayLink>(viewerSocket, ShareRelay::serviceHostName());
  }

  // Both ends run their half of the handshake at once, as they do across the relay.
  void secure(const E2E::PrivateKey* staticKey = nullptr,
              std::optional<std::string> expected = std::nullopt) {
    // Both halves have to be in flight together: each waits for the other's hello, so running one
    // to its end first would never finish. The key is passed as a pointer and is used only until
    // this function returns.
    auto a = spawn(io, agent->secureAsAgent(staticKey));
    auto v = spawn(io, viewer->secureAsViewer(expected));
    runUntil(io, [&] { return a->done && v->done; });
    // get() rethrows what its task failed with, so a failed handshake ends the test here.
    a->get();
    v->get();
  }

  json readOn(RelayLink& link) {
    json out;
    runTask(io, [&]() -> asio::awaitable<void> { out = co_await link.readMessage(); }());
    return out;
  }
};

TEST_F(Links, PendingMessageComesFirstThenTheNetwork) {
  viewer->setPending(json{{"type", "waiting"}});
  const std::string paired = R"({"type":"paired"})";
  // queue() on one socket delivers to the other end, so this arrives at the viewer. inject(), used
  // in other tests, puts a frame straight into the incoming side of the socket it's called on.
  agentSocket->queue(false, ByteBuffer(paired.begin(), paired.end()));
  EXPECT_EQ(readOn(*viewer)["type"], "waiting");
  EXPECT_EQ(readOn(*viewer)["type"], "paired");
}

TEST_F(Links, JsonReadsRefuseWhatIsNotAJsonObjectInClear) {
  // An array, a bare string, broken JSON, and a proper object in a binary frame. The last is
  // refused for its frame type alone: before the handshake, messages must be text.
  for (auto [binary, text] : std::vector<std::pair<bool, std::string>>{{false, "[1,2]"},
                                                                       {false, "\"text\""},
                                                                       {false, "{not json"},
                                                                       {true, R"({"type":"x"})"}}) {
    // The same link reads all four in turn, so a refused message must not make the next read fail
    // for another reason, such as a lost connection.
    viewerSocket->inject(binary, bytesOf(text));
    const ShareError e =
        shareErrorOf(io, [&]() -> asio::awaitable<void> { co_await viewer->readMessage(); }());
    EXPECT_EQ(e.description(), "The other side sent something unexpected.") << text;
  }
}

TEST_F(Links, CloseCodesAndReasonsBecomeSentences) {
  struct Case {
    std::optional<std::uint16_t> code;
    std::string reason;
    std::string sentence;
    bool unavailable;
  };
  // The code for an offline computer has a fixed sentence that wins over the relay's own text.
  // Otherwise a readable reason is shown as it stands. An empty reason, or one that isn't valid
  // UTF-8 like \xff\xfe, falls back to a general sentence, and a missing code means the connection
  // dropped without a close.
  for (const Case& c : {
           Case{CloseCode::computerOffline, "Whatever the relay says",
                "This computer isn't online right now. Try again in a minute.", true},
           Case{4000, "Your trial has ended.", "Your trial has ended.", false},
           Case{1000, "", "The other side ended the session.", false},
           Case{1000, "\xff\xfe", "The other side ended the session.", false},
           Case{std::nullopt, "", "The connection to share.quillmarch.example was lost.", false},
       }) {
    // A new pair for each case, since a socket that has ended can't be used for the next one.
    auto [socket, other] = FakeWebSocket::pair(io.get_executor());
    auto link = std::make_shared<RelayLink>(socket, ShareRelay::serviceHostName());
    socket->endWith(c.code, c.reason);
    const ShareError e =
        shareErrorOf(io, [&]() -> asio::awaitable<void> { co_await link->readMessage(); }());
    EXPECT_EQ(e.description(), c.sentence);
    EXPECT_EQ(e.computerUnavailable(), c.unavailable);
    // closeReason() is set for just two of the five cases. The unreadable reason counts as none,
    // so callers never get bytes they can't show.
    EXPECT_EQ(link->closeReason().has_value(),
              c.reason == "Your trial has ended." || c.code == CloseCode::computerOffline);
  }
}

TEST_F(Links, CancellingAWaitingReceiveClosesWith1001AndIsNoError) {
  // The coroutine lambda is named: a spawned task runs after the statement that made it.
  auto read = [&]() -> asio::awaitable<void> { co_await viewer->readMessage(); };
  auto task = spawn(io, read());
  // Lets the read run until it waits on the socket. Without this the cancellation would be sent
  // before there was anything to cancel.
  io.poll();
  task->cancel.emit(asio::cancellation_type::terminal);
  runUntil(io, [&] { return task->done; });
  // The task must end with the cancellation itself and not with a ShareError, or a user who
  // cancelled would be shown an error.
  EXPECT_TRUE(isCancellation(task->error));
  EXPECT_EQ(viewerSocket->closeCalls, std::vector<std::uint16_t>{CloseCode::goingAway});
}

TEST_F(Links, OneOffHandshakeAgreesAndSealsBothWays) {
  secure();
  // Checked first, because two links without a code would compare equal on the next line.
  ASSERT_TRUE(agent->checkCode());
  EXPECT_EQ(agent->checkCode(), viewer->checkCode());
  EXPECT_EQ(agent->checkCode()->size(), 7u);
  runTask(io, [&]() -> asio::awaitable<void> {
    const json allow = {{"type", "allow"}};
    co_await agent->send(allow);
    const json got = co_await viewer->readMessage();
    EXPECT_EQ(got["type"], "allow");
    const json hello = {{"type", "install"}, {"n", 1}};
    co_await viewer->send(hello);
    const json back = co_await agent->readMessage();
    EXPECT_EQ(back, hello);
  }());
  // Everything after the hellos went out sealed, as binary frames.
  EXPECT_TRUE(agentSocket->frames.back().binary);
}

// Three ways to send a secured link the wrong thing. The two JSON reads throw and leave the link
// open, so one link can serve for all three parts.
TEST_F(Links, SecuredLinksRefuseClearTextAndWrongRecordKinds) {
  secure();
  // The same message would be accepted in clear before the handshake. Afterwards it must be
  // refused, or someone on the path could slip in an "allow" that was never sealed.
  viewerSocket->inject(false, bytesOf(R"({"type":"allow"})"));
  EXPECT_EQ(shareErrorOf(io, [&]() -> asio::awaitable<void> { co_await viewer->readMessage(); }())
                .description(),
            "The other side sent something unexpected.");
  // A payload record given to a JSON read.
  runTask(io, [&]() -> asio::awaitable<void> {
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    co_await agent->sendData(bytes);
  }());
  EXPECT_EQ(shareErrorOf(io, [&]() -> asio::awaitable<void> { co_await viewer->readMessage(); }())
                .description(),
            "The other side sent something unexpected.");
  // A JSON record given to a payload read closes the link and yields nothing.
  std::optional<ByteBuffer> data;
  runTask(io, [&]() -> asio::awaitable<void> {
    const json allow = {{"type", "allow"}};
    co_await agent->send(allow);
    data = co_await viewer->receiveData();
  }());
  EXPECT_FALSE(data);
  // Exactly one close, from the payload read. An entry for either of the refused JSON reads would
  // make this list longer.
  EXPECT_EQ(viewerSocket->closeCalls, std::vector<std::uint16_t>{CloseCode::normal});
}

TEST_F(Links, TamperedRecordsFailJsonReadsAndEndPayloadReads) {
  secure();
  // A record that is not from the agent's session (another counter) fails to open.
  const auto keys = std::array<std::uint8_t, 32>{};
  // A session whose keys have nothing to do with the ones the handshake agreed on, so what it
  // seals has the right shape but can't be opened by the viewer.
  SecureSession stranger(keys, keys, "000 000");
  const auto forged = stranger.seal(1, bytesOf(R"({"type":"allow"})"));
  viewerSocket->inject(true, std::vector<std::uint8_t>(forged.begin(), forged.end()));
  EXPECT_EQ(
      shareErrorOf(io, [&]() -> asio::awaitable<void> { co_await viewer->readMessage(); }())
          .description(),
      "The encrypted connection was interrupted or changed on the way, so it was closed. Try again.");
  // Put in again because the JSON read above has taken the first copy off the socket.
  viewerSocket->inject(true, std::vector<std::uint8_t>(forged.begin(), forged.end()));
  std::optional<ByteBuffer> data;
  runTask(io, [&]() -> asio::awaitable<void> { data = co_await viewer->receiveData(); }());
  EXPECT_FALSE(data);
  // The payload read reports trouble by closing and returning nothing, while the JSON read threw
  // and closed nothing, hence the single entry.
  EXPECT_EQ(viewerSocket->closeCalls, std::vector<std::uint16_t>{CloseCode::normal});
}

TEST_F(Links, LargePayloadsGoAsMebibyteRecordsAndEmptyOnesAsNothing) {
  runTask(io, [&]() -> asio::awaitable<void> {
    const std::vector<std::uint8_t> none;
    co_await agent->sendData(none);  // in clear: one empty binary frame
  }());
  ASSERT_EQ(agentSocket->frames.size(), 1u);
  EXPECT_TRUE(agentSocket->frames[0].binary);
  EXPECT_TRUE(agentSocket->frames[0].data.empty());
  // Takes the empty frame off the viewer's socket. Left there, it would be the first thing the
  // viewer reads in the handshake below, in place of the agent's hello.
  runTask(io, [&]() -> asio::awaitable<void> { co_await viewer->receiveData(); }());

  secure();
  // The agent's socket has already sent the empty frame and its hello, so the count below is taken
  // relative to this.
  const std::size_t before = agentSocket->frames.size();
  // Two and a half mebibytes: 2 x 1048576 + 524288 = 2621440, which gives two full records and a
  // half one.
  std::vector<std::uint8_t> big(2621440);
  // A changing pattern, cut to a byte, so that lost or shifted data shows: index 37 gives 259,
  // stored as 3.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  runTask(io, [&]() -> asio::awaitable<void> {
    const std::vector<std::uint8_t> none;
    co_await agent->sendData(none);
    co_await agent->sendData(big);
  }());
  // Three more frames, all from `big`. Once the link is secured an empty payload sends nothing,
  // unlike in clear; had it sent a record there would be four.
  ASSERT_EQ(agentSocket->frames.size(), before + 3);
  std::vector<std::uint8_t> received;
  std::vector<std::size_t> pieces;
  runTask(io, [&]() -> asio::awaitable<void> {
    // Exactly as many reads as there are records; another one would wait for data that never
    // comes.
    for (int i = 0; i < 3; ++i) {
      auto chunk = co_await viewer->receiveData();
      CO_ASSERT_TRUE(chunk.has_value());
      pieces.push_back(chunk->size());
      received.insert(received.end(), chunk->begin(), chunk->end());
    }
  }());
  EXPECT_EQ(pieces, (std::vector<std::size_t>{1048576, 1048576, 524288}));
  EXPECT_EQ(received, big);
}

// The channel turns separate payloads into one byte stream, so a read can take part of a payload
// or span two. No handshake is run: it works on a link in clear as well.
TEST_F(Links, ChannelReadsAcrossChunksAndEndsWithTheLink) {
  auto channel = viewer->channel();
  runTask(io, [&]() -> asio::awaitable<void> {
    const std::vector<std::uint8_t> three = {1, 2, 3}, ten = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    co_await agent->sendData(three);
    // Takes 1 and 2 and must keep the 3. The next read joins that 3 to 4, 5, 6 and 7 of the second
    // payload, and the last one takes the remaining six bytes.
    auto first = co_await channel->read(2);
    EXPECT_EQ(first, (std::vector<std::uint8_t>{1, 2}));
    co_await agent->sendData(ten);
    auto five = co_await channel->read(5);
    EXPECT_EQ(five, (std::vector<std::uint8_t>{3, 4, 5, 6, 7}));
    auto rest = co_await channel->read(6);
    EXPECT_EQ(rest, (std::vector<std::uint8_t>{8, 9, 10, 11, 12, 13}));
    agent->close();
    bool closed = false;
    try {
      // With nothing left over and the other end closed, a read can't be filled, so it throws
      // ChannelClosed instead of returning fewer bytes.
      co_await channel->read(1);
    } catch (const ChannelClosed&) {
      closed = true;
    }
    EXPECT_TRUE(closed);
  }());
}

class Handshakes : public Links {
 protected:
  // The viewer's handshake against a scripted agent that sends `hello` (or nothing).
  ShareError viewerFails(std::optional<json> hello, std::optional<std::string> expected,
                         std::chrono::milliseconds watchdog = std::chrono::seconds(5)) {
    // Set before the handshake starts, as that is when the wait for the hello begins.
    viewer->setHelloTimeout(watchdog);
    if (hello) {
      const std::string text = hello->dump();
      // Sent as a plain text frame before the viewer starts, so it is already waiting when the
      // viewer comes to read the hello. The fixture's `agent` link takes no part.
      agentSocket->queue(false, ByteBuffer(text.begin(), text.end()));
    }
    return shareErrorOf(io, viewer->secureAsViewer(std::move(expected)));
  }
};

TEST_F(Handshakes, RefusedHellosAndKeys) {
  const std::string oneOff =
      "Their Quillmarch Agent is out of date (from before encryption). Ask them to download it again from the link, then make a new invite.";
  const std::string installed =
      "This computer's Quillmarch Agent sent an unsupported encryption handshake. Update the installed agent, then reconnect.";
  const std::string pub = base64::encode(E2E::publicBytes(E2E::newKey()));
  // An expected id that belongs to none of the keys used here. Passing it also tells the viewer
  // that it is talking to an installed computer, which changes the sentence shown for the same bad
  // hello.
  const std::string id(32, 'a');
  struct Case {
    json hello;
    std::optional<std::string> expected;
    std::string sentence;
  };
  // The version must be the number 1: 2, a missing one and the string "1" are all refused as out
  // of date. A key must decode strictly, so 64 bytes that are no key and a line break inside the
  // Base64 both fail. With an expected id, a hello that offers no static key fails, and so does
  // one whose static key is valid but belongs to another id.
  for (const Case& c : {
           Case{{{"type", "secure"}, {"v", 2}, {"pub", pub}}, std::nullopt, oneOff},
           Case{{{"type", "secure"}, {"pub", pub}}, std::nullopt, oneOff},
           Case{{{"type", "secure"}, {"v", "1"}, {"pub", pub}}, std::nullopt, oneOff},
           Case{{{"type", "allow"}}, std::nullopt, oneOff},
           Case{{{"type", "allow"}}, id, installed},
           Case{{{"type", "secure"},
                 {"v", 1},
                 {"pub", base64::encode(std::vector<std::uint8_t>(64, 4))}},
                std::nullopt,
                "The other side's encryption key couldn't be read."},
           Case{{{"type", "secure"}, {"v", 1}, {"pub", pub.substr(0, 40) + "\n" + pub.substr(40)}},
                std::nullopt,
                "The other side's encryption key couldn't be read."},
           Case{{{"type", "secure"}, {"v", 1}, {"pub", pub}},
                id,
                "The computer couldn't prove it is the one you set up. Nothing was shared."},
           Case{{{"type", "secure"}, {"v", 1}, {"pub", pub}, {"static", pub}},
                id,
                "The computer couldn't prove it is the one you set up. Nothing was shared."},
       }) {
    // A failed handshake can't be run again on the same link, so each case gets a new pair.
    std::tie(agentSocket, viewerSocket) = FakeWebSocket::pair(io.get_executor());
    viewer = std::make_shared<RelayLink>(viewerSocket, ShareRelay::serviceHostName());
    const ShareError e = viewerFails(c.hello, c.expected);
    EXPECT_EQ(e.description(), c.sentence) << c.hello.dump();
    EXPECT_FALSE(e.computerUnavailable());
    // After any refusal the link must not count as secured, or its caller might go on to send over
    // it.
    EXPECT_FALSE(viewer->secured());
  }
}

TEST_F(Handshakes, SilenceRunsOutTheWatchdog) {
  // Nothing is sent, so only the watchdog can end the wait; 20 ms keeps the test quick.
  ShareError e = viewerFails(std::nullopt, std::nullopt, std::chrono::milliseconds(20));
  EXPECT_EQ(
      e.description(),
      "Their Quillmarch Agent is out of date (from before encryption). Ask them to download it again from the link, then make a new invite.");
  EXPECT_EQ(viewerSocket->closeCalls, std::vector<std::uint16_t>{CloseCode::normal});

  std::tie(agentSocket, viewerSocket) = FakeWebSocket::pair(io.get_executor());
  viewer = std::make_shared<RelayLink>(viewerSocket, ShareRelay::serviceHostName());
  // The same silence as above, but with an expected id. An installed computer that says nothing is
  // taken to be asleep or gone, so the error is marked as unavailable and not as an outdated
  // agent.
  e = viewerFails(std::nullopt, std::string(32, 'a'), std::chrono::milliseconds(20));
  EXPECT_EQ(e.description(),
            "The Quillmarch Agent stopped responding. The computer may be asleep or disconnected.");
  EXPECT_TRUE(e.computerUnavailable());

  // An agent waiting for a viewer that never says hello.
  std::tie(agentSocket, viewerSocket) = FakeWebSocket::pair(io.get_executor());
  agent = std::make_shared<RelayLink>(agentSocket, ShareRelay::serviceHostName());
  agent->setHelloTimeout(std::chrono::milliseconds(20));
  // The agent's half has the same watchdog, with a sentence that blames the connecting viewer.
  e = shareErrorOf(io, agent->secureAsAgent(nullptr));
  EXPECT_EQ(
      e.description(),
      "The Quillmarch that is connecting is out of date (from before encryption): it needs the latest version from share.quillmarch.example.");
}

TEST_F(Handshakes, InstalledComputerThatLeavesBeforeItsHello) {
  auto task = spawn(io, viewer->secureAsViewer(std::string(32, 'a')));
  io.poll();  // the hello goes out; then the relay ends the session
  // The one frame is the viewer's hello, sent without waiting for the agent's. It shows that the
  // session is cut in the middle of the handshake.
  ASSERT_EQ(viewerSocket->frames.size(), 1u);
  // The relay gives a readable reason, which an ordinary read would show as it stands. During this
  // handshake the more telling sentence below replaces it.
  viewerSocket->endWith(1000, "The session ended.");
  runUntil(io, [&] { return task->done; });
  ShareError e("(none)");
  try {
    task->get();
  } catch (const ShareError& error) {
    e = error;
  }
  EXPECT_EQ(
      e.description(),
      "The Quillmarch Agent disconnected before completing the encrypted handshake. The computer may be asleep or disconnected.");
  EXPECT_TRUE(e.computerUnavailable());
}

TEST_F(Handshakes, StaticKeyMatchingTheExpectedIdAgrees) {
  const auto config = Unattended::newConfig(
      {"AAAAAAAAAAAAAAAAAAAAAA==", 210000, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
      "o@example.com", "O");
  const auto staticKey = config.openStaticKey();
  // The expected id comes from the same config as the key, so the viewer can match the two. Were
  // they different, the viewer's half would throw inside secure().
  secure(&staticKey, config.hostId);
  EXPECT_EQ(agent->checkCode(), viewer->checkCode());
}

TEST_F(Handshakes, ViewerWithoutExpectedIdMixesInAnOfferedStaticKey) {
  const auto staticKey = E2E::newKey();
  // The viewer has no id to hold the offered key against, but it must still mix it in as the agent
  // does. Leaving it out would give the two ends different keys.
  secure(&staticKey, std::nullopt);
  EXPECT_EQ(agent->checkCode(), viewer->checkCode());
  runTask(io, [&]() -> asio::awaitable<void> {
    const json ping = {{"type", "ping"}};
    // Equal check codes alone don't show that records open, so one message is sent across for
    // real.
    co_await viewer->send(ping);
    const json got = co_await agent->readMessage();
    EXPECT_EQ(got, ping);
  }());
}

// The viewer's install offer against a scripted agent on a secured link.
TEST_F(Links, InstallOfferAnswers) {
  // The id is computed from this public key, so an honest answer carries an id and a static key
  // that belong together. `otherStatic` is a valid key that doesn't belong to the id.
  const auto computerKey = E2E::publicBytes(E2E::newKey());
  const std::string id = Unattended::hostId(E2E::hostSecret(computerKey));
  const std::string otherStatic = base64::encode(E2E::publicBytes(E2E::newKey()));
  const std::string outdated =
      "Their Quillmarch Agent is out of date. Ask them to download it again from the link, then make a new invite.";
  struct Case {
    std::vector<json> answers;
    std::string sentence;  // empty: success
  };
  // The name is longer than what is kept: 100 characters go in and 64 must come out.
  const json installed = {{"type", "installed"},
                          {"id", id},
                          {"name", std::string(100, 'n')},
                          {"os", "mac"},
                          {"static", base64::encode(computerKey)}};
  std::string upperId = id;
  for (auto& ch : upperId) ch = static_cast<char>(std::toupper(ch));
  for (
      const Case& c : {
          // A keepalive and an object without a type come before the real answer; install() has to
          // pass over both and keep waiting.
          Case{{{{"type", "keepalive"}}, {{"no", "type"}}, installed}, ""},
          Case{{{{"type", "installed"}, {"id", upperId}, {"static", base64::encode(computerKey)}}},
               "The agent's answer couldn't be read."},
          Case{{{{"type", "installed"}, {"id", id}, {"static", otherStatic}}}, outdated},
          Case{{{{"type", "installed"}, {"id", id}}}, outdated},
          Case{{{{"type", "decline"}}}, "They declined. Nothing was installed."},
          Case{{{{"type", "install-failed"}, {"reason", "disk full"}}},
               "The agent couldn't install itself: disk full"},
          Case{{{{"type", "install-failed"}}},
               "The agent couldn't install itself: no reason given."},
          Case{
              {{{"type", "allow"}}},
              "Their Quillmarch Agent is too old to install. Ask them to download it again from the link, then make a new invite."},
      }) {
    std::tie(agentSocket, viewerSocket) = FakeWebSocket::pair(io.get_executor());
    agent = std::make_shared<RelayLink>(agentSocket, ShareRelay::serviceHostName());
    viewer = std::make_shared<RelayLink>(viewerSocket, ShareRelay::serviceHostName());
    secure();
    std::optional<InstalledComputer> computer;
    std::string failure;
    // Named because it is spawned: the closure must still exist when the coroutine runs. It waits
    // for the offer before it answers, as an agent would.
    auto script = [&]() -> asio::awaitable<void> {
      const json offer = co_await agent->readMessage();
      EXPECT_TRUE(Unattended::readInstallOffer(offer).has_value());
      for (const json& answer : c.answers) co_await agent->send(answer);
    };
    auto agentSide = spawn(io, script());
    runTask(io, [&]() -> asio::awaitable<void> {
      try {
        // The error is caught here so that one comparison serves all cases: `failure` stays empty
        // when the install succeeds.
        computer = co_await Unattended::install(*viewer, "password1");
      } catch (const ShareError& e) {
        failure = e.description();
      }
    }());
    // install() may return before the script has finished sending. The script refers to locals of
    // this round, so it has to end before they go.
    runUntil(io, [&] { return agentSide->done; });
    EXPECT_EQ(failure, c.sentence);
    if (c.sentence.empty()) {
      ASSERT_TRUE(computer);
      EXPECT_EQ(computer->id, id);
      EXPECT_EQ(computer->name, std::string(64, 'n'));
      EXPECT_EQ(computer->os, "mac");
    }
  }
}

}  // namespace

// A member nested a hundred thousand levels deep (about 200 KiB, far under the frame limit)
// used to overflow the stack of every reader. Each way a JSON message comes in refuses it.
TEST_F(Links, DeeplyNestedMessagesAreRefusedOnEveryPath) {
  // The brackets are balanced and the start looks like a proper hello, so the text is refused for
  // its depth and not for broken syntax or a wrong type.
  const std::string deep =
      R"({"type":"secure","v":1,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string unexpected = "The other side sent something unexpected.";

  // In clear: the relay's first message and any message before the handshake.
  viewerSocket->inject(false, bytesOf(deep));
  EXPECT_EQ(shareErrorOf(io, [&]() -> asio::awaitable<void> { co_await viewer->receiveJSON(); }())
                .description(),
            unexpected);

  // As the other side's hello, on either end.
  for (const bool asAgent : {true, false}) {
    std::tie(agentSocket, viewerSocket) = FakeWebSocket::pair(io.get_executor());
    // The link under test takes one end and the message is queued from the other, so each
    // handshake meets the nested text as its first incoming frame.
    auto link = std::make_shared<RelayLink>(asAgent ? agentSocket : viewerSocket,
                                            ShareRelay::serviceHostName());
    (asAgent ? viewerSocket : agentSocket)->queue(false, ByteBuffer(deep.begin(), deep.end()));
    const ShareError e = shareErrorOf(
        io, asAgent ? link->secureAsAgent(nullptr) : link->secureAsViewer(std::nullopt));
    EXPECT_EQ(e.description(), unexpected) << asAgent;
  }

  // Sealed, once the link is secured; and a message merely too large is refused the same way.
  std::tie(agentSocket, viewerSocket) = FakeWebSocket::pair(io.get_executor());
  agent = std::make_shared<RelayLink>(agentSocket, ShareRelay::serviceHostName());
  viewer = std::make_shared<RelayLink>(viewerSocket, ShareRelay::serviceHostName());
  secure();
  // Flat, valid JSON of a little over 70000 bytes, so that size is the only thing wrong with it.
  const std::string large = R"({"type":"x","pad":")" + std::string(70000, 'a') + "\"}";
  for (const std::string& text : {deep, large}) {
    // sendSealed takes raw bytes, so the text goes out exactly as written and no JSON value has to
    // be built from it first. Both texts go over the same link: the second must be refused for its
    // size, which shows that refusing the first left the sealed connection usable.
    runTask(io, agent->sendSealed(1, bytes::of(text)));
    EXPECT_EQ(shareErrorOf(io, [&]() -> asio::awaitable<void> { co_await viewer->readMessage(); }())
                  .description(),
              unexpected);
  }
}
