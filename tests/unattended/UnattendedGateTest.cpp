// The gate's rules against a scripted viewer over an in-memory link, with an injected clock.
#include "unattended/UnattendedGate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeWebSocket.hpp"
#include "Tasks.hpp"
#include "base/Base64.hpp"
#include "base/Notifier.hpp"
#include "relay/RelayLink.hpp"
#include "relay/ShareRelay.hpp"
#include "unattended/Unattended.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;
using Clock = UnattendedGate::Clock;

namespace {

// One gate serves every check in a test, so failures add up from one check to the next as they
// would for a running agent. Its time moves only when a test changes now.
class Gate : public ::testing::Test {
 protected:
  asio::io_context io;
  InstalledAgentConfig config =
      Unattended::newConfig({base64::encode(std::vector<std::uint8_t>(16, 5)), 10000,
                             base64::encode(std::vector<std::uint8_t>(32, 9))},
                            "owner@example.com", "");
  Clock::time_point now = Clock::time_point(std::chrono::hours(24 * 365 * 40));
  // The clock reads the member through this, so advancing now is enough to move the gate's time.
  // Both config and now have to be declared before the gate that uses them.
  UnattendedGate gate{config, [this] { return now; }};

  std::vector<std::uint8_t> key() const { return *base64::decode(config.key); }

  // One check; the viewer's side answers the challenge with `answer(challenge)`, or not at all.
  // Returns the result and whether a challenge came.
  std::pair<UnattendedGate::Result, bool> check(
      std::function<std::optional<json>(const json&)> answer,
      std::string email = "owner@example.com") {
    // The two sockets are joined in memory: what one link sends, the other reads.
    auto [agentSocket, viewerSocket] = FakeWebSocket::pair(io.get_executor());
    auto agent = std::make_shared<RelayLink>(agentSocket, ShareRelay::serviceHostName());
    auto viewer = std::make_shared<RelayLink>(viewerSocket, ShareRelay::serviceHostName());
    UnattendedGate::Result result;
    bool challenged = false;
    json paired = {{"type", "paired"}, {"viewer", "V"}, {"email", email}};
    // Both coroutines capture locals by reference, so check must not return before the two tasks
    // are done.
    auto gateSide = [&]() -> asio::awaitable<void> {
      result = co_await gate.check(agent, paired);
      // Closing the link also releases a viewer that is still waiting in its second read.
      agent->close();  // as the daemon does when the session is over
    };
    auto viewerSide = [&]() -> asio::awaitable<void> {
      const json first = co_await viewer->readMessage();
      // Any other first message means that the gate refused before asking for the password, so
      // challenged stays false.
      if (first["type"] != "challenge") co_return;
      challenged = true;
      // Without a reply nothing is sent, and the viewer goes on reading until the gate gives up.
      if (auto reply = answer(first)) co_await viewer->send(*reply);
      try {
        co_await viewer->readMessage();  // "allow", "denied", or the link closing
      } catch (const ShareError&) {
      }
    };
    auto g = spawn(io, gateSide());
    auto v = spawn(io, viewerSide());
    runUntil(io, [&] { return g->done && v->done; });
    g->get();
    return {result, challenged};
  }

  // A proof answer, right or wrong, with extra members.
  std::function<std::optional<json>(const json&)> proof(bool right, json extra = json::object(),
                                                        std::string nonce = std::string(22, 'v')) {
    // Everything is captured by value because the answer is computed after proof has returned. A
    // wrong proof uses another key of the same length, so only its mac differs.
    return [=, this](const json& challenge) -> std::optional<json> {
      const auto k = right ? key() : std::vector<std::uint8_t>(32, 1);
      json reply = {
          {"type", "proof"},
          {"nonce", nonce},
          {"mac", Unattended::proof(k, "viewer", challenge["nonce"].get<std::string>(), nonce)}};
      // Members in extra replace those of the same name, so a test can override any part of the
      // reply.
      reply.update(extra);
      return reply;
    };
  }
};

TEST_F(Gate, OwnerCheckIgnoresCaseAndNeverCounts) {
  auto [admitted, challenged] = check(proof(true), "OWNER@Example.COM");
  EXPECT_TRUE(admitted.allowed);
  EXPECT_TRUE(challenged);
  // Six refusals are one more than the five failures that lock the gate, so the last check would
  // fail if they counted. Each comes with the right proof, so only the account, foreign or empty,
  // can be the reason.
  for (int i = 0; i < 6; ++i) {
    auto [refused, asked] = check(proof(true), i % 2 ? "" : "someone@example.com");
    EXPECT_FALSE(refused.allowed);
    EXPECT_FALSE(asked);
    EXPECT_EQ(refused.reason, "This computer only accepts the Quillmarch account that set it up.");
  }
  EXPECT_TRUE(check(proof(true)).first.allowed);  // none of those counted
}

TEST_F(Gate, FailureWindowIs900SecondsInclusive) {
  // Four failures, the first of them exactly 900 s before the fifth: a lockout.
  check(proof(false));
  now += std::chrono::seconds(300);
  for (int i = 0; i < 3; ++i) check(proof(false));
  now += std::chrono::seconds(600);
  // The fifth failure still gets the ordinary answer; the lockout shows from the next check on.
  EXPECT_EQ(check(proof(false)).first.reason, "Wrong password for this computer.");
  // During a lockout even the right password is refused, and no challenge is sent.
  auto [locked, asked] = check(proof(true));
  EXPECT_EQ(locked.reason, "Too many wrong passwords. Try again in 15 minutes.");
  EXPECT_FALSE(asked);

  // After the lockout: the first failure 900.001 s old no longer counts.
  now += std::chrono::seconds(900);
  EXPECT_TRUE(check(proof(true)).first.allowed);
  check(proof(false));
  // 300.001 s here and 600 s below put the first failure 900.001 s before the last, just outside
  // the window.
  now += std::chrono::milliseconds(300001);
  for (int i = 0; i < 3; ++i) check(proof(false));
  now += std::chrono::seconds(600);
  check(proof(false));  // the fifth within a window only if the first still counted
  EXPECT_TRUE(check(proof(true)).first.allowed);
}

// Five malformed answers, each counted like a wrong password, which is exactly enough for a
// lockout. Apart from the first, they start from the right key and break one rule each: a nonce of
// 15 or 65 characters, a mac of 201, or a type in the wrong case.
TEST_F(Gate, AnswersThatCountAsWrong) {
  const std::vector<std::function<std::optional<json>(const json&)>> wrongs = {
      [](const json&) {
        return json{{"type", "keepalive"}};
      },  // not skipped
      proof(true, json::object(), std::string(15, 'v')),
      proof(true, json::object(), std::string(65, 'v')),
      [&](const json& c) {
        auto reply = *proof(true)(c);
        reply["mac"] = std::string(201, 'A');
        return std::optional<json>(reply);
      },
      [&](const json& c) {
        auto reply = *proof(true)(c);
        reply["type"] = "Proof";
        return std::optional<json>(reply);
      },
  };
  for (std::size_t i = 0; i < wrongs.size(); ++i) {
    auto [result, asked] = check(wrongs[i]);
    EXPECT_TRUE(asked);
    EXPECT_EQ(result.reason, "Wrong password for this computer.") << i;
  }
  // Five of them: locked.
  EXPECT_EQ(check(proof(true)).first.reason, "Too many wrong passwords. Try again in 15 minutes.");
}

TEST_F(Gate, AViewerThatNeverAnswersIsCutOffAndNotCounted) {
  // This timeout runs in real time, since the injected clock stands still during the test.
  gate.setAnswerTimeout(std::chrono::milliseconds(20));
  // Six silent viewers would be more than enough for a lockout if silence counted as a failure.
  for (int i = 0; i < 6; ++i) {
    auto [result, asked] = check([](const json&) { return std::nullopt; });
    EXPECT_TRUE(asked);
    EXPECT_EQ(result.reason, "No answer to the password check.");
  }
  EXPECT_TRUE(check(proof(true)).first.allowed);
}

// Sizes that can't be used are left out and don't refuse the viewer: height 1081 and width 10000
// both become nullopt, while 5000x3000 is reduced to 3840x2160. The action "view" is answered as
// "screen". For "uninstall" even valid sizes are ignored.
TEST_F(Gate, SizesAreCheckedAndLimitedForTheScreenOnly) {
  struct Case {
    json extra;
    std::optional<int> maxHeight;
    std::optional<AgentDisplay::Viewport> viewport;
    std::string action;
  };
  for (const Case& c : {
           Case{{{"maxHeight", 720}, {"viewportWidth", 1440}, {"viewportHeight", 900}},
                720,
                AgentDisplay::Viewport{1440, 900},
                "screen"},
           Case{{{"maxHeight", 1081}, {"viewportWidth", 10000}, {"viewportHeight", 900}},
                std::nullopt,
                std::nullopt,
                "screen"},
           Case{{{"viewportWidth", 5000}, {"viewportHeight", 3000}, {"action", "view"}},
                std::nullopt,
                AgentDisplay::Viewport{3840, 2160},
                "screen"},
           Case{{{"maxHeight", 720},
                 {"viewportWidth", 1440},
                 {"viewportHeight", 900},
                 {"action", "uninstall"}},
                std::nullopt,
                std::nullopt,
                "uninstall"},
       }) {
    const auto result = check(proof(true, c.extra)).first;
    EXPECT_TRUE(result.allowed);
    EXPECT_EQ(result.action, c.action);
    EXPECT_EQ(result.maxHeight, c.maxHeight) << c.extra.dump();
    EXPECT_EQ(result.viewport, c.viewport) << c.extra.dump();
    // The uninstall mac is filled in only when the action isn't "screen".
    EXPECT_EQ(result.uninstallMac.empty(), c.action == "screen");
  }
}

}  // namespace

// A viewer that first collects many challenges on parallel links and only then answers them all
// gets no more guesses than one that answers each in turn.
TEST_F(Gate, ChallengesTakenInParallelCountAgainstTheLimit) {
  // Ten times the number of failures that the gate allows.
  constexpr int kViewers = 50;
  struct Viewer {
    std::shared_ptr<RelayLink> agent, link;
    UnattendedGate::Result result;
    std::optional<json> first;
    std::shared_ptr<SpawnedTask> gateTask, viewerTask;
  };
  // The coroutines hold references to the elements, so the vector gets its full size now and must
  // not grow later.
  std::vector<Viewer> viewers(kViewers);
  const json paired = {{"type", "paired"}, {"viewer", "V"}, {"email", "owner@example.com"}};
  int firstMessages = 0;
  // The flag keeps the viewers waiting even if the notifier wakes them early, and lets one that
  // arrives late pass without waiting.
  bool answerNow = false;
  Notifier go(io.get_executor());
  const auto wrong = proof(false);

  // Each coroutine lambda is named and outlives the loop, since its captures live in it.
  auto gateSide = [&](Viewer& v) -> asio::awaitable<void> {
    v.result = co_await gate.check(v.agent, paired);
    v.agent->close();
  };
  auto viewerSide = [&](Viewer& v) -> asio::awaitable<void> {
    v.first = co_await v.link->readMessage();
    // This counts refusals as well as challenges. The gate has to answer all 50 links while no
    // proof has arrived; if it held back the surplus, the wait below would not be met.
    ++firstMessages;
    while (!answerNow) co_await go.wait();
    if ((*v.first)["type"] != "challenge") co_return;
    co_await v.link->send(*wrong(*v.first));
    try {
      co_await v.link->readMessage();
    } catch (const ShareError&) {
    }
  };
  for (auto& v : viewers) {
    auto [agentSocket, viewerSocket] = FakeWebSocket::pair(io.get_executor());
    v.agent = std::make_shared<RelayLink>(agentSocket, ShareRelay::serviceHostName());
    v.link = std::make_shared<RelayLink>(viewerSocket, ShareRelay::serviceHostName());
    v.gateTask = spawn(io, gateSide(v));
    v.viewerTask = spawn(io, viewerSide(v));
  }
  runUntil(io, [&] { return firstMessages == kViewers; });
  // The flag has to be set before the notification, or the woken viewers would go back to waiting.
  answerNow = true;
  go.notify();
  runUntil(io, [&] {
    return std::all_of(viewers.begin(), viewers.end(),
                       [](const Viewer& v) { return v.gateTask->done && v.viewerTask->done; });
  });

  int challenged = 0, weighed = 0;
  for (const auto& v : viewers) {
    v.gateTask->get();
    challenged += (*v.first)["type"] == "challenge";
    weighed += v.result.reason == "Wrong password for this computer.";
    EXPECT_FALSE(v.result.allowed);
  }
  // Challenges still open count against the limit, so exactly five viewers are asked and the other
  // 45 are refused at once.
  EXPECT_EQ(challenged, Unattended::maxFailures);
  // Each challenge led to one judged answer, so none of the five was lost or counted twice.
  EXPECT_EQ(weighed, Unattended::maxFailures);

  // Those five started the lockout: the right password is refused until it ends.
  auto [locked, asked] = check(proof(true));
  EXPECT_EQ(locked.reason, "Too many wrong passwords. Try again in 15 minutes.");
  EXPECT_FALSE(asked);
  // The clock stood still until now, so the lockout began at the current time. It still holds
  // after 899 s and is over at exactly 900 s; the refused tries in between don't extend it.
  now += std::chrono::seconds(899);
  EXPECT_FALSE(check(proof(true)).first.allowed);
  now += std::chrono::seconds(1);
  EXPECT_TRUE(check(proof(true)).first.allowed);
}
