// A relay in the middle of the handshake, searching for keys that make the two check numbers
// the same, against ends that speak only the original hello and against the library's ends,
// and leaving the commit step out towards one end or both.
#include <sstream>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "FakeWebSocket.hpp"
#include "HandshakePeer.hpp"
#include "Tasks.hpp"
#include "base/Bytes.hpp"
#include "e2e/Crypto.hpp"
#include "e2e/E2E.hpp"
#include "relay/RelayLink.hpp"
#include "relay/ShareRelay.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;
namespace peer = handshakePeer;

namespace {

// The search compares only the last digits of the numbers, so that it succeeds in a fraction
// of a second where the real search (all six digits) takes seconds.
constexpr std::size_t kDigits = 3;
constexpr int kBudget = 20000;

bool sameEnding(const std::string& a, const std::string& b) {
  return a.size() == b.size() && a.substr(a.size() - kDigits) == b.substr(b.size() - kDigits);
}

std::vector<std::uint8_t> concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::vector<std::uint8_t> nonceIn(const json& message) {
  return *base64::decode(message.at("nonce").get<std::string>());
}

class RelayInTheMiddle : public ::testing::Test {
 protected:
  asio::io_context io;
  // agentEnd <-> toAgent is the agent's link; toViewer <-> viewerEnd the viewer's.
  std::shared_ptr<FakeWebSocket> agentEnd, toAgent, toViewer, viewerEnd;

  RelayInTheMiddle() {
    std::tie(agentEnd, toAgent) = FakeWebSocket::pair(io.get_executor());
    std::tie(viewerEnd, toViewer) = FakeWebSocket::pair(io.get_executor());
  }

  // What the relay learns and achieves.
  std::string viewerNumber;  // the number the viewer shows, as the relay computed it
  std::string agentNumber;   // the number the agent shows, as the relay computed it
  int evaluations = 0;       // agent numbers the relay could compute before committing to one
  bool matched = false;
  peer::Side relayAsViewer, relayAsAgent;  // the relay's keys towards each end

  // Answers the viewer first with a key of its own, fixing the viewer's number. With
  // `commit`, it plays a current agent towards the viewer: commits, takes the viewer's nonce,
  // reveals.
  asio::awaitable<void> fixViewerNumber(bool commit) {
    const json viewerHello = co_await peer::readJson(*toViewer);
    const E2E::PublicKey viewerPub = peer::keyOf(viewerHello, "pub");
    const E2E::PrivateKey key = E2E::newKey();
    const E2E::PublicKey pub = E2E::publicBytes(key);
    json hello = peer::hello(pub);
    const auto nonce = crypto::randomBytes(E2E::nonceLength);
    if (commit) hello["commit"] = base64::encode(E2E::commitment(pub, nonce));
    co_await peer::sendJson(*toViewer, hello);
    std::vector<std::uint8_t> nonces;
    if (commit && viewerHello.value("nonces", 0) == 1) {
      const json viewerNonce = co_await peer::readJson(*toViewer);
      const json reveal = {{"type", "secure-reveal"}, {"nonce", base64::encode(nonce)}};
      co_await peer::sendJson(*toViewer, reveal);
      nonces = concat(nonce, nonceIn(viewerNonce));
    }
    relayAsAgent = peer::derive(true, key, viewerPub, pub, nonces);
    viewerNumber = relayAsAgent.checkCode;
  }

  // Searches keys towards the agent until the agent's number ends like the viewer's. Against
  // an agent that commits, every evaluation needs the agent to reveal its nonce first, which
  // it does once, after the relay has sent everything of its own.
  asio::awaitable<void> searchTowardsAgent(bool sendNonces) {
    const json agentHello = co_await peer::readJson(*toAgent);
    const E2E::PublicKey agentPub = peer::keyOf(agentHello, "pub");
    const bool agentCommits = agentHello.contains("commit") && sendNonces;
    for (int i = 0; i < kBudget && !matched; ++i) {
      const E2E::PrivateKey key = E2E::newKey();
      const E2E::PublicKey pub = E2E::publicBytes(key);
      if (!agentCommits) {
        auto side = peer::derive(false, key, pub, agentPub);
        ++evaluations;
        if (!sameEnding(side.checkCode, viewerNumber)) continue;
        matched = true;
        co_await peer::sendJson(*toAgent, peer::hello(pub));
        relayAsViewer = std::move(side);
        agentNumber = relayAsViewer.checkCode;
        co_return;
      }
      // The agent's number depends on a nonce it has not revealed: the relay must send its
      // key and nonce blind, and then learn whether it won.
      json hello = peer::hello(pub);
      hello["nonces"] = 1;
      const auto nonce = crypto::randomBytes(E2E::nonceLength);
      co_await peer::sendJson(*toAgent, hello);
      const json nonceMessage = {{"type", "secure-nonce"}, {"nonce", base64::encode(nonce)}};
      co_await peer::sendJson(*toAgent, nonceMessage);
      const auto reveal = co_await withReveal();
      if (!reveal) co_return;  // no second reveal comes: the agent is done with the handshake
      auto side = peer::derive(false, key, pub, agentPub, concat(nonceIn(*reveal), nonce));
      ++evaluations;
      agentNumber = side.checkCode;
      relayAsViewer = std::move(side);
      matched = agentNumber == viewerNumber;
    }
  }

  // The agent's reveal, or nothing when none comes while the test runs its event loop dry.
  asio::awaitable<std::optional<json>> withReveal() {
    for (int turn = 0; turn < 50; ++turn) {
      if (hasInbox(*toAgent)) co_return co_await peer::readJson(*toAgent);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_return std::nullopt;
  }

  static bool hasInbox(FakeWebSocket& socket) { return socket.pendingFrames() > 0; }

  // The library's agent and viewer, each securing its link through the searching relay, which
  // plays a current end towards each side or pretends both sides are old.
  std::pair<std::shared_ptr<RelayLink>, std::shared_ptr<RelayLink>> libraryEndsThroughTheRelay(
      bool playCurrent) {
    auto agent = std::make_shared<RelayLink>(agentEnd, ShareRelay::serviceHostName());
    auto viewer = std::make_shared<RelayLink>(viewerEnd, ShareRelay::serviceHostName());
    auto relay = [&]() -> asio::awaitable<void> {
      co_await fixViewerNumber(playCurrent);
      co_await searchTowardsAgent(playCurrent);
    };
    auto a = spawn(io, agent->secureAsAgent(nullptr));
    auto v = spawn(io, viewer->secureAsViewer(std::nullopt));
    auto r = spawn(io, relay());
    runUntil(
        io, [&] { return a->done && v->done && r->done; }, std::chrono::seconds(60));
    a->get();
    v->get();
    r->get();
    return {agent, viewer};
  }
};

TEST_F(RelayInTheMiddle, MatchesTheNumbersOfEndsThatSpeakOnlyTheOriginalHello) {
  std::optional<peer::Side> agent, viewer;
  auto agentSide = [&]() -> asio::awaitable<void> {
    agent = co_await peer::versionOne(*agentEnd, true);
  };
  auto viewerSide = [&]() -> asio::awaitable<void> {
    viewer = co_await peer::versionOne(*viewerEnd, false);
  };
  auto relay = [&]() -> asio::awaitable<void> {
    co_await fixViewerNumber(false);
    co_await searchTowardsAgent(false);
  };
  auto a = spawn(io, agentSide());
  auto v = spawn(io, viewerSide());
  auto r = spawn(io, relay());
  runUntil(
      io, [&] { return a->done && v->done && r->done; }, std::chrono::seconds(60));
  r->get();
  ASSERT_TRUE(matched) << "no match in " << evaluations << " keys";
  EXPECT_GT(evaluations, 1);  // it really searched
  EXPECT_TRUE(sameEnding(agent->checkCode, viewer->checkCode));
  EXPECT_EQ(agent->checkCode, agentNumber);
  EXPECT_EQ(viewer->checkCode, viewerNumber);

  // With the numbers alike, the relay reads what the agent seals for the viewer.
  const std::string secret = R"({"type":"allow"})";
  const auto record = agent->session->seal(1, bytes::of(secret));
  const auto opened = relayAsViewer.session->open(record);
  EXPECT_EQ(std::string(opened.payload.begin(), opened.payload.end()), secret);
}

TEST_F(RelayInTheMiddle, CannotSearchAgainstCurrentEnds) {
  auto [agent, viewer] = libraryEndsThroughTheRelay(/*playCurrent=*/true);
  // One blind try, then the agent is done: the relay never got to compare a second key.
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(agent->checkCode(), agentNumber);
  EXPECT_EQ(viewer->checkCode(), viewerNumber);
  // The people see different numbers (all six digits; alike only by a one-in-a-million chance).
  EXPECT_NE(agent->checkCode(), viewer->checkCode());
}

const std::string kAgentOutOfDate =
    "The Quillmarch that is connecting is out of date: it needs the latest version from share.quillmarch.example.";
const std::string kViewerOutOfDate =
    "Their Quillmarch Agent is out of date. Ask them to download it again from the link, then make a new invite.";
const std::string kInstalledOutOfDate =
    "This computer's Quillmarch Agent sent an unsupported encryption handshake. Update the installed agent, then reconnect.";

std::optional<std::string> failureOf(const std::shared_ptr<SpawnedTask>& task) {
  try {
    task->get();
  } catch (const ShareError& e) {
    return e.description();
  }
  return std::nullopt;
}

// The relay plays the commit step with one end, both, or neither, and searches towards the
// agent where it left the step out. An end it was left out towards refuses at once, as out of
// date, and shows no number; the relay's search then has nobody to match.
struct Stripping {
  bool towardsViewer;
  bool towardsAgent;
};

void PrintTo(const Stripping& s, std::ostream* os) {
  *os << "stripped towards" << (s.towardsViewer ? " the viewer" : "")
      << (s.towardsAgent ? " the agent" : "");
}

class StrippingRelay : public RelayInTheMiddle, public ::testing::WithParamInterface<Stripping> {};

TEST_P(StrippingRelay, TheEndLeftWithoutTheCommitStepRefusesAndShowsNoNumber) {
  const Stripping strip = GetParam();
  auto agent = std::make_shared<RelayLink>(agentEnd, ShareRelay::serviceHostName());
  auto viewer = std::make_shared<RelayLink>(viewerEnd, ShareRelay::serviceHostName());
  auto relay = [&]() -> asio::awaitable<void> {
    co_await fixViewerNumber(!strip.towardsViewer);
    co_await searchTowardsAgent(!strip.towardsAgent);
  };
  auto a = spawn(io, agent->secureAsAgent(nullptr));
  auto v = spawn(io, viewer->secureAsViewer(std::nullopt));
  auto r = spawn(io, relay());
  runUntil(
      io, [&] { return a->done && v->done && r->done; }, std::chrono::seconds(60));
  r->get();
  if (strip.towardsAgent) {
    EXPECT_EQ(failureOf(a), kAgentOutOfDate);
    EXPECT_FALSE(agent->checkCode());
  }
  if (strip.towardsViewer) {
    EXPECT_EQ(failureOf(v), kViewerOutOfDate);
    EXPECT_FALSE(viewer->checkCode());
  }
  // Never two numbers, so never two alike.
  EXPECT_FALSE(agent->checkCode() && viewer->checkCode());
}

INSTANTIATE_TEST_SUITE_P(OneOrBothEnds, StrippingRelay,
                         ::testing::Values(Stripping{false, true}, Stripping{true, false},
                                           Stripping{true, true}));

// The same against an installed computer and its owner's viewer: a relay that passes
// everything on but drops the commit step's members on the way.
TEST(StrippingForwarder, InstalledComputerAndItsViewerRefuse) {
  for (const Stripping strip :
       {Stripping{false, true}, Stripping{true, false}, Stripping{true, true}}) {
    asio::io_context io;
    auto [agentEnd, toAgent] = FakeWebSocket::pair(io.get_executor());
    auto [viewerEnd, toViewer] = FakeWebSocket::pair(io.get_executor());
    const E2E::PrivateKey staticKey = E2E::newKey();
    const std::string hostId = E2E::hostId(E2E::hostSecret(E2E::publicBytes(staticKey)));
    auto agent = std::make_shared<RelayLink>(agentEnd, ShareRelay::serviceHostName());
    auto viewer = std::make_shared<RelayLink>(viewerEnd, ShareRelay::serviceHostName());

    // Passes frames on, dropping `member` from hellos; an end that leaves ends the other.
    auto forward = [](std::shared_ptr<FakeWebSocket> from, std::shared_ptr<FakeWebSocket> to,
                      const char* member) -> asio::awaitable<void> {
      for (;;) {
        WebSocketFrame frame;
        try {
          frame = co_await from->receive();
        } catch (const WebSocketEnded&) {
          to->close(CloseCode::normal);
          co_return;
        }
        if (!frame.binary && member) {
          json message = json::parse(frame.data.begin(), frame.data.end());
          if (message.value("type", "") == "secure") message.erase(member);
          const std::string text = message.dump();
          frame.data = ByteBuffer(text.begin(), text.end());
        }
        to->queue(frame.binary, std::move(frame.data));
      }
    };
    // Each end closes its link when its handshake fails, as the programs do.
    auto asAgent = [&]() -> asio::awaitable<void> {
      try {
        co_await agent->secureAsAgent(&staticKey);
      } catch (...) {
        agent->close();
        throw;
      }
    };
    auto asViewer = [&]() -> asio::awaitable<void> {
      try {
        co_await viewer->secureAsViewer(hostId);
      } catch (...) {
        viewer->close();
        throw;
      }
    };
    auto up = spawn(io, forward(toAgent, toViewer, strip.towardsViewer ? "commit" : nullptr));
    auto down = spawn(io, forward(toViewer, toAgent, strip.towardsAgent ? "nonces" : nullptr));
    auto a = spawn(io, asAgent());
    auto v = spawn(io, asViewer());
    runUntil(io, [&] { return a->done && v->done; });
    const auto agentFailure = failureOf(a), viewerFailure = failureOf(v);
    std::ostringstream name;
    PrintTo(strip, &name);
    if (strip.towardsAgent) {
      EXPECT_EQ(agentFailure, kAgentOutOfDate) << name.str();
    }
    if (strip.towardsViewer) {
      EXPECT_EQ(viewerFailure, kInstalledOutOfDate) << name.str();
    }
    // Whichever end kept the step waits for the other and ends with it, with no number.
    EXPECT_TRUE(agentFailure && viewerFailure) << name.str();
    EXPECT_FALSE(agent->checkCode()) << name.str();
    EXPECT_FALSE(viewer->checkCode()) << name.str();
  }
}

// Ends that speak only the original hello are refused, before any key is agreed.
TEST(HandshakeVersions, OriginalEndsAreRefused) {
  for (const bool libraryIsAgent : {true, false}) {
    asio::io_context io;
    auto [libraryEnd, otherEnd] = FakeWebSocket::pair(io.get_executor());
    auto link = std::make_shared<RelayLink>(libraryEnd, ShareRelay::serviceHostName());
    auto original = [&]() -> asio::awaitable<void> {
      co_await peer::versionOne(*otherEnd, !libraryIsAgent);
    };
    auto l = spawn(
        io, libraryIsAgent ? link->secureAsAgent(nullptr) : link->secureAsViewer(std::nullopt));
    auto o = spawn(io, original());
    runUntil(io, [&] { return l->done; });
    EXPECT_EQ(failureOf(l), libraryIsAgent ? kAgentOutOfDate : kViewerOutOfDate);
    EXPECT_FALSE(link->secured());
  }
}

TEST(HandshakeVersions, CurrentEndsExchangeNoncesAfterTheCommitment) {
  asio::io_context io;
  auto [agentSocket, viewerSocket] = FakeWebSocket::pair(io.get_executor());
  auto agent = std::make_shared<RelayLink>(agentSocket, ShareRelay::serviceHostName());
  auto viewer = std::make_shared<RelayLink>(viewerSocket, ShareRelay::serviceHostName());
  auto a = spawn(io, agent->secureAsAgent(nullptr));
  auto v = spawn(io, viewer->secureAsViewer(std::nullopt));
  runUntil(io, [&] { return a->done && v->done; });
  a->get();
  v->get();
  EXPECT_EQ(agent->checkCode(), viewer->checkCode());
  auto types = [](const std::vector<WebSocketFrame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) {
      if (!f.binary) {
        out.push_back(json::parse(f.data.begin(), f.data.end())["type"].get<std::string>());
      }
    }
    return out;
  };
  EXPECT_EQ(types(agentSocket->frames), (std::vector<std::string>{"secure", "secure-reveal"}));
  EXPECT_EQ(types(viewerSocket->frames), (std::vector<std::string>{"secure", "secure-nonce"}));
  const json agentHello =
      json::parse(agentSocket->frames[0].data.begin(), agentSocket->frames[0].data.end());
  EXPECT_EQ(base64::decode(agentHello["commit"].get<std::string>())->size(), 32u);
}

// An agent whose revealed nonce is not the one it committed to is refused before any key is
// used.
TEST(HandshakeVersions, ARevealThatBreaksTheCommitmentIsRefused) {
  asio::io_context io;
  auto [viewerSocket, agentSocket] = FakeWebSocket::pair(io.get_executor());
  auto viewer = std::make_shared<RelayLink>(viewerSocket, ShareRelay::serviceHostName());
  auto scripted = [&]() -> asio::awaitable<void> {
    co_await peer::readJson(*agentSocket);
    const E2E::PublicKey pub = E2E::publicBytes(E2E::newKey());
    json hello = peer::hello(pub);
    hello["commit"] = base64::encode(E2E::commitment(pub, crypto::randomBytes(E2E::nonceLength)));
    co_await peer::sendJson(*agentSocket, hello);
    co_await peer::readJson(*agentSocket);  // the viewer's nonce
    const json wrongReveal = {{"type", "secure-reveal"},
                              {"nonce", base64::encode(crypto::randomBytes(E2E::nonceLength))}};
    co_await peer::sendJson(*agentSocket, wrongReveal);
  };
  auto s = spawn(io, scripted());
  auto v = spawn(io, viewer->secureAsViewer(std::nullopt));
  runUntil(io, [&] { return s->done && v->done; });
  try {
    v->get();
    ADD_FAILURE() << "the handshake went through";
  } catch (const ShareError& e) {
    EXPECT_EQ(e.description(),
              "The encrypted connection couldn't be checked, so nothing was shared. Try again.");
  }
  EXPECT_FALSE(viewer->secured());
}

}  // namespace
