// The relay client against the development relay over loopback.
#include <gtest/gtest.h>

#include "RelayFixture.hpp"
#include "TamperingTap.hpp"
#include "relay/CloseCodes.hpp"
#include "rfb/RfbError.hpp"
#include "unattended/Unattended.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

class RelayService : public RelayFixture {
 protected:
  // The sentence of a connect that must fail.
  ShareError refusalOf(std::function<asio::awaitable<std::shared_ptr<RelayLink>>()> attempt) {
    try {
      runTask(io, [&]() -> asio::awaitable<void> { co_await attempt(); }());
    } catch (const ShareError& e) {
      return e;
    }
    ADD_FAILURE() << "the connection was not refused";
    return ShareError("(none)");
  }
};

TEST_F(RelayService, PairedLinksAgreeOnTheCheckCodeAndCarrySealedTraffic) {
  startRelay();
  Pair pair;
  runTask(io, [&]() -> asio::awaitable<void> { pair = co_await pairThroughInvite("install"); }());
  EXPECT_EQ(pair.agentPaired["viewer"], "Helper");
  EXPECT_EQ(pair.agentPaired["email"], "helper@example.com");
  EXPECT_EQ(pair.agentPaired["provider"], "google");
  EXPECT_EQ(pair.agentPaired["purpose"], "install");
  secure(pair);
  ASSERT_TRUE(pair.agent->checkCode());
  EXPECT_EQ(pair.agent->checkCode(), pair.viewer->checkCode());

  std::vector<std::uint8_t> big(2621440);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
  runTask(io, [&]() -> asio::awaitable<void> {
    const json allow = {{"type", "allow"}}, hello = {{"type", "hello"}, {"n", 2}};
    co_await pair.agent->send(allow);
    const json got = co_await pair.viewer->readMessage();
    EXPECT_EQ(got, allow);
    co_await pair.viewer->send(hello);
    const json back = co_await pair.agent->readMessage();
    EXPECT_EQ(back, hello);

    co_await pair.agent->sendData(big);
    std::vector<std::size_t> pieces;
    std::vector<std::uint8_t> received;
    for (int i = 0; i < 3; ++i) {
      auto chunk = co_await pair.viewer->receiveData();
      CO_ASSERT_TRUE(chunk.has_value());
      pieces.push_back(chunk->size());
      received.insert(received.end(), chunk->begin(), chunk->end());
    }
    EXPECT_EQ(pieces, (std::vector<std::size_t>{1048576, 1048576, 524288}));
    EXPECT_EQ(received, big);

    // The byte channel reads across the pieces.
    auto channel = pair.viewer->channel();
    co_await pair.agent->sendData(big);
    auto first = co_await channel->read(1000000);
    auto second = co_await channel->read(1621440);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, big);
  }());
}

TEST_F(RelayService, RefusedConnectionsBecomeTheirSentences) {
  startRelay();
  const auto invite = [&] {
    ShareInvite made;
    runTask(io, [&]() -> asio::awaitable<void> {
      made = co_await ShareRelay::createInvite(site, kToken, "Helper", std::nullopt);
    }());
    return made;
  }();
  EXPECT_EQ(invite.link, site + "/s/" + invite.id);
  EXPECT_EQ(invite.codeForReading().size(), 11u);

  auto config = Unattended::newConfig(
      {"AAAAAAAAAAAAAAAAAAAAAA==", 210000, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
      "helper@example.com", "Helper");
  auto forged = config;
  forged.secret = std::string(64, '0');
  ShareInvite wrongKey = invite;
  wrongKey.viewerKey = "not-the-key";
  struct Case {
    const char* name;
    std::function<asio::awaitable<std::shared_ptr<RelayLink>>()> attempt;
    std::string sentence;
    bool unavailable;
  };
  const std::vector<Case> cases = {
      {"agent 404", [&] { return ShareRelay::connectAgent(site, "code=000000000", "PC", "1"); },
       "This code isn't valid or has expired. Ask the person helping you for a new one.", false},
      {"viewer 404", [&] { return ShareRelay::connectViewer(site, wrongKey); },
       "This invite isn't valid any more (it expired, or was used). Make a new one.", false},
      {"host 401",
       [&] { return ShareRelay::connectHost(site, forged.hostId, forged.secret, "PC", "1"); },
       ShareRelay::siteHostName(site) +
           " didn't accept this computer's ID. Set the computer up again from Quillmarch.",
       false},
      {"connect 401 without a header",
       [&] {
         return ShareRelay::connect(site, "/api/share/connect", {{"id", config.hostId}},
                                    "Quillmarch", std::nullopt, {});
       },
       ShareRelay::siteHostName(site) + " refused the connection (401).", false},
      {"connect 401 with a bearer",
       [&] {
         std::optional<HttpHeader> header = HttpHeader{"Authorization", "Bearer wrong"};
         return ShareRelay::connect(site, "/api/share/connect", {{"id", config.hostId}},
                                    "Quillmarch", std::move(header), {});
       },
       "Sign in to your Quillmarch account to connect (Settings → Account).", false},
      {"computer not online (4404)",
       [&] {
         std::optional<HttpHeader> header =
             HttpHeader{"Authorization", std::string("Bearer ") + kToken};
         return ShareRelay::connect(site, "/api/share/connect",
                                    {{"id", config.hostId}, {"name", "Helper"}}, "Quillmarch",
                                    std::move(header), {});
       },
       "This computer isn't online right now. Try again in a minute.", true},
      {"unreachable",
       [&] { return ShareRelay::connectAgent("http://127.0.0.1:1", "code=123456789", "PC", "1"); },
       "127.0.0.1:1 couldn't be reached. Check the internet connection and try again.", false},
      {"no host in the site",
       [&] { return ShareRelay::connectAgent("nonsense", "code=123456789", "PC", "1"); },
       "nonsense couldn't be reached. Check the internet connection and try again.", false},
  };
  for (const Case& c : cases) {
    const ShareError e = refusalOf(c.attempt);
    EXPECT_EQ(e.description(), c.sentence) << c.name;
    EXPECT_EQ(e.computerUnavailable(), c.unavailable) << c.name;
  }
}

TEST_F(RelayService, RepeatedBadCodesAreAnsweredWith429) {
  startRelay();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(refusalOf([&] {
                return ShareRelay::connectAgent(site, "code=000000000", "PC", "1");
              }).description(),
              "This code isn't valid or has expired. Ask the person helping you for a new one.");
  }
  EXPECT_EQ(refusalOf([&] {
              return ShareRelay::connectAgent(site, "code=000000000", "PC", "1");
            }).description(),
            "Too many tries. Wait a minute and try again.");
}

TEST_F(RelayService, InviteRequestsRefusedByTheServiceShowItsError) {
  startRelay();
  try {
    runTask(io, [&]() -> asio::awaitable<void> {
      co_await ShareRelay::createInvite(site, "not-a-token", "Helper", std::nullopt);
    }());
    ADD_FAILURE() << "no error";
  } catch (const ShareError& e) {
    EXPECT_EQ(e.description(), "Sign in again: this device isn't signed in.");
  }
  try {
    runTask(io, [&]() -> asio::awaitable<void> {
      co_await ShareRelay::createInvite("http://127.0.0.1:1", kToken, "Helper", std::nullopt);
    }());
    ADD_FAILURE() << "no error";
  } catch (const ShareError& e) {
    EXPECT_EQ(e.description().rfind("127.0.0.1:1 couldn't be reached (", 0), 0u) << e.description();
  }
}

TEST_F(RelayService, APartnerLeavingEndsTheSessionWithTheRelaysReason) {
  startRelay();
  Pair pair = pairSecured();
  pair.agent->close();
  try {
    runTask(io, [&]() -> asio::awaitable<void> { co_await pair.viewer->readMessage(); }());
    ADD_FAILURE() << "no error";
  } catch (const ShareError& e) {
    EXPECT_EQ(e.description(), "The session ended.");
    EXPECT_EQ(pair.viewer->closeCode(), 1000);
  }
  // A payload read on the ended link yields nothing; the channel says closed.
  auto channel = pair.viewer->channel();
  EXPECT_THROW(runTask(io, [&]() -> asio::awaitable<void> { co_await channel->read(1); }()),
               ChannelClosed);
}

TEST_F(RelayService, CancellingAWaitingReadIsNotAFailure) {
  startRelay();
  Pair pair = pairSecured();
  auto read = [&]() -> asio::awaitable<void> { co_await pair.viewer->readMessage(); };
  auto task = spawn(io, read());
  for (int i = 0; i < 5; ++i) io.poll();
  task->cancel.emit(asio::cancellation_type::terminal);
  runUntil(io, [&] { return task->done; });
  EXPECT_TRUE(isCancellation(task->error));
  // The relay saw the viewer go and ended the agent's session.
  try {
    runTask(io, [&]() -> asio::awaitable<void> { co_await pair.agent->readMessage(); }());
  } catch (const ShareError& e) {
    EXPECT_EQ(e.description(), "The session ended.");
  }
}

TEST_F(RelayService, StoppingTheRelayEndsItsSessionsOnBothEnds) {
  startRelay();
  Pair pair = pairSecured();
  stopRelay();
  for (const auto& [side, link] : {std::pair{"agent", pair.agent}, {"viewer", pair.viewer}}) {
    try {
      runTask(io, [&]() -> asio::awaitable<void> { co_await link->readMessage(); }());
      ADD_FAILURE() << side << " read on after the relay stopped";
    } catch (const ShareError& e) {
      EXPECT_EQ(e.description(), "The other side ended the session.") << side;
      EXPECT_EQ(link->closeCode(), CloseCode::normal) << side;
    }
  }
  // Nothing new is accepted either.
  EXPECT_EQ(refusalOf([&] {
              return ShareRelay::connectAgent(site, "code=123456789", "PC", "1");
            }).description(),
            ShareRelay::siteHostName(site) +
                " couldn't be reached. Check the internet connection and try again.");
}

std::string faultName(const ::testing::TestParamInfo<TamperingTap::Fault>& info) {
  static const char* const kNames[] = {"flip", "replay", "reorder", "drop"};
  return kNames[static_cast<int>(info.param)];
}

class Tampering : public RelayFixture, public ::testing::WithParamInterface<TamperingTap::Fault> {};

TEST_P(Tampering, JsonReadsFailWithTheTamperSentence) {
  // The first sealed frame from the agent.
  startRelay({}, std::make_shared<TamperingTap>(GetParam(), 1, true));
  Pair pair = pairSecured();
  std::string failure;
  int delivered = 0;
  runTask(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      const json message = {{"type", "n"}, {"i", i}};
      co_await pair.agent->send(message);
    }
    try {
      for (int i = 0; i < 3; ++i) {
        const json got = co_await pair.viewer->readMessage();
        EXPECT_EQ(got["i"], delivered);
        ++delivered;
      }
    } catch (const ShareError& e) {
      failure = e.description();
    }
  }());
  EXPECT_EQ(
      failure,
      "The encrypted connection was interrupted or changed on the way, so it was closed. Try again.");
  EXPECT_LE(delivered, 1);
}

TEST_P(Tampering, PayloadReadsCloseTheLinkAndYieldNothing) {
  startRelay({}, std::make_shared<TamperingTap>(GetParam(), 1, true));
  Pair pair = pairSecured();
  bool ended = false;
  runTask(io, [&]() -> asio::awaitable<void> {
    const std::vector<std::uint8_t> piece(1000, 7);
    for (int i = 0; i < 3; ++i) co_await pair.agent->sendData(piece);
    for (int i = 0; i < 3 && !ended; ++i) ended = !(co_await pair.viewer->receiveData());
  }());
  EXPECT_TRUE(ended);
}

INSTANTIATE_TEST_SUITE_P(Faults, Tampering,
                         ::testing::Values(TamperingTap::Fault::flip, TamperingTap::Fault::replay,
                                           TamperingTap::Fault::reorder, TamperingTap::Fault::drop),
                         faultName);

}  // namespace
