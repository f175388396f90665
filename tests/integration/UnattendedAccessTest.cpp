// The unattended gate and the viewer's unattended client against each other through the
// development relay: a host link secured with the computer's static key, and a viewer coming
// in through "/api/share/connect". Time is injected into the gate.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RelayFixture.hpp"
#include "base/Base64.hpp"
#include "unattended/Unattended.hpp"
#include "unattended/UnattendedGate.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;
using Clock = UnattendedGate::Clock;

namespace {

// The verifier in the fixture's config is made from this text, so an attempt passing it counts as
// the right password and one passing "nope" as a wrong one.
constexpr const char* kPassword = "correct horse battery";
// Expected when an "allow" arrives whose mac doesn't verify; a plain refusal or an unexpected
// message gives a different sentence.
constexpr const char* kNoProof =
    "The computer couldn't prove it is the one you set up. Nothing was shared.";

// The two sides of one attempt. The viewer leaves either a link or a sentence, while `gate` is
// written by the host coroutine and stays empty if that ended before the check returned.
struct Outcome {
  std::shared_ptr<RelayLink> link;  // the viewer's link when admitted
  std::string sentence;             // the viewer's failure otherwise
  bool unavailable = false;
  std::optional<UnattendedGate::Result> gate;
};

// Runs both ends in one test: `host` plays the daemon and lets the gate judge a viewer, while
// `attempt` starts it, sends a viewer through the relay and gathers what each side saw. The config
// and gate last for the whole test, so wrong passwords add up from one attempt to the next.
class UnattendedAccess : public RelayFixture {
 protected:
  // Declared before `now` and `gate` because members are built in this order and the gate's
  // constructor takes the config. The capitals in the address are deliberate: the gate is expected
  // to report it in lower case.
  InstalledAgentConfig config =
      Unattended::newConfig(Unattended::makeVerifier(kPassword), "Helper@Example.com", "Helper");
  // A fixed start, 438,000 hours after the clock's epoch, so lockout times don't depend on when
  // the test runs.
  Clock::time_point now = Clock::time_point(std::chrono::hours(24 * 365 * 50));
  // The lambda reads `now` afresh at each call, so a test moves the gate's time just by assigning
  // to the member.
  UnattendedGate gate{config, [this] { return now; }};

  // The installed computer's link: connected (so a viewer may come), paired, and secured with
  // the static key. Returns the link and the pairing message.
  asio::awaitable<std::pair<std::shared_ptr<RelayLink>, json>> pairedHostLink() {
    // The base class must be named: this method hides the inherited one of the same name, and an
    // unqualified call would find only this version, which takes no arguments.
    co_return co_await RelayFixture::pairedHostLink(config, hostConnected);
  }

  // The daemon's part for one viewer: the host link, the gate, and for "uninstall" the
  // daemon's answer.
  asio::awaitable<void> host(std::optional<UnattendedGate::Result>& result) {
    // `result` refers to the caller's outcome and is set only once the check has finished, so a
    // value there means the gate has decided.
    auto [link, paired] = co_await pairedHostLink();
    result = co_await gate.check(link, paired);
    // A screen request gets nothing more from here, so its answer comes out of the gate's check.
    // An uninstall is answered by the daemon, with the mac the gate handed over as proof of the
    // computer.
    if (result->allowed && result->action == "uninstall") {
      const json uninstalled = {{"type", "uninstalled"}, {"mac", result->uninstallMac}};
      co_await link->send(uninstalled);
    }
  }

  Outcome attempt(std::string password, std::string action = "screen", const char* token = kToken,
                  std::optional<int> maxHeight = std::nullopt,
                  std::optional<AgentDisplay::Viewport> viewport = std::nullopt) {
    Outcome outcome;
    // Kept as a named local because the coroutine reaches its captures through the lambda object,
    // which therefore has to outlive the suspended task.
    auto daemon = [&]() -> asio::awaitable<void> { co_await host(outcome.gate); };
    // An earlier attempt in the same test leaves this true; without the reset the wait below would
    // end at once and the viewer could arrive before the new host link.
    hostConnected = false;
    auto hostTask = spawn(io, daemon());
    // The host link must be waiting at the relay before the viewer asks for it.
    runUntil(io, [&] { return hostConnected || hostTask->done; });
    // Only a ShareError counts as an outcome. Other exceptions pass through and fail the test.
    try {
      runTask(io, [&]() -> asio::awaitable<void> {
        outcome.link = co_await Unattended::connectInstalled(site, token, config.hostId, password,
                                                             "Helper", action, maxHeight, viewport);
      }());
    } catch (const ShareError& e) {
      outcome.sentence = e.description();
      outcome.unavailable = e.computerUnavailable();
    }
    // The viewer can finish before the host coroutine resumes with the gate's result. Waiting for
    // `done` as well ends the loop when the check failed and no result will come.
    runUntil(io, [&] { return hostTask->done || outcome.gate.has_value(); });
    return outcome;
  }

  // Set once the host link is registered at the relay (a viewer arriving first gets 4404).
  bool hostConnected = false;
};

TEST_F(UnattendedAccess, RightPasswordAdmitsTheScreenWithLimitedSizes) {
  startRelay();
  // Each side of the viewport is limited on its own: 5000 becomes 3840 and 3000 becomes 2160.
  // Keeping the 5:3 shape would have given 3600x2160 instead. The height of 720 passes unchanged.
  const Outcome o = attempt(kPassword, "screen", kToken, 720, AgentDisplay::Viewport{5000, 3000});
  ASSERT_TRUE(o.link) << o.sentence;
  EXPECT_TRUE(o.link->secured());
  ASSERT_TRUE(o.gate);
  EXPECT_TRUE(o.gate->allowed);
  EXPECT_EQ(o.gate->action, "screen");
  EXPECT_EQ(o.gate->who, "Helper");
  EXPECT_EQ(o.gate->email, "helper@example.com");
  EXPECT_EQ(o.gate->maxHeight, 720);
  EXPECT_EQ(o.gate->viewport, (AgentDisplay::Viewport{3840, 2160}));
  EXPECT_TRUE(o.gate->uninstallMac.empty());
}

TEST_F(UnattendedAccess, UninstallCarriesTheAgentsProofAndNoSizes) {
  startRelay();
  const Outcome o = attempt(kPassword, "uninstall", kToken, 720, AgentDisplay::Viewport{1440, 900});
  ASSERT_TRUE(o.link) << o.sentence;
  ASSERT_TRUE(o.gate);
  EXPECT_EQ(o.gate->action, "uninstall");
  // 44 characters is the padded base64 length of 32 bytes: eleven groups of four.
  EXPECT_EQ(o.gate->uninstallMac.size(), 44u);
  EXPECT_FALSE(o.gate->maxHeight);
  EXPECT_FALSE(o.gate->viewport);
}

TEST_F(UnattendedAccess, WrongPasswordsLockOutAfterTheFifthUntilLockedUntil) {
  startRelay();
  const std::string wrong = "Wrong password for this computer.";
  const std::string locked = "Too many wrong passwords. Try again in 15 minutes.";
  // Four failures leave the gate open. The refused non-owner comes between them and the fifth, so
  // had it been counted, the next wrong password would already meet the lockout sentence.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt("nope").sentence, wrong);
  // A non-owner during all this is refused without a challenge and never counted.
  const Outcome other = attempt(kPassword, "screen", kOtherToken);
  EXPECT_EQ(other.sentence,
            "This computer only accepts the Quillmarch account that set it up (Helper).");
  EXPECT_FALSE(other.unavailable);
  EXPECT_EQ(attempt("nope").sentence, wrong);  // the fifth starts the lockout
  // `now` moves only when the test assigns it, so this equals the time the gate read during the
  // fifth failure.
  const auto start = now;
  // 840 of the 900 seconds have passed, and even the right password is refused. The sentence still
  // says 15 minutes: it is fixed text, not the time remaining.
  now += std::chrono::minutes(14);
  EXPECT_EQ(attempt(kPassword).sentence, locked);
  // The account is judged before the lockout, so a non-owner gets the same refusal as before and
  // doesn't learn that the computer is locked.
  EXPECT_EQ(attempt(kPassword, "screen", kOtherToken).sentence,
            "This computer only accepts the Quillmarch account that set it up (Helper).");
  now = start + std::chrono::seconds(900);  // exactly lockedUntil: the lockout has ended
  EXPECT_TRUE(attempt(kPassword).link);
}

TEST_F(UnattendedAccess, ComputerWithoutAHostLinkIsUnavailable) {
  startRelay();
  Outcome o;
  try {
    runTask(io, [&]() -> asio::awaitable<void> {
      // No host link was started, so the relay has nobody to pair this well-formed ID with. If the
      // call returned normally, the empty sentence would fail the comparison below.
      co_await Unattended::connectInstalled(site, kToken, config.hostId, kPassword, "Helper",
                                            "screen", std::nullopt, std::nullopt);
    }());
  } catch (const ShareError& e) {
    o.sentence = e.description();
    o.unavailable = e.computerUnavailable();
  }
  EXPECT_EQ(o.sentence, "This computer isn't online right now. Try again in a minute.");
  EXPECT_TRUE(o.unavailable);
  try {
    runTask(io, [&]() -> asio::awaitable<void> {
      // A malformed ID has its own sentence, distinct from the offline one, since trying again
      // later wouldn't help.
      co_await Unattended::connectInstalled(site, kToken, std::string(31, 'a'), kPassword, "Helper",
                                            "screen", std::nullopt, std::nullopt);
    }());
    // Needed because the only expectation sits in the handler; a call that returned normally would
    // otherwise pass unnoticed.
    ADD_FAILURE();
  } catch (const ShareError& e) {
    EXPECT_EQ(e.description(),
              "This saved computer has no valid computer ID. Remove it and add it again.");
  }
}

TEST_F(UnattendedAccess, CancellingTheClientClosesItsLinkAndIsNoFailure) {
  startRelay();
  // A computer that secures the link and then never sends its challenge.
  std::string hostSaw;
  auto computer = [&]() -> asio::awaitable<void> {
    // However far the viewer got before it was cancelled, its going ends this side's session.
    try {
      // Pairing is inside the try as well, because the cancellation may land while the link is
      // still being secured.
      auto [link, paired] = co_await pairedHostLink();
      co_await link->readMessage();
    } catch (const ShareError& e) {
      hostSaw = e.description();
    }
  };
  auto host = spawn(io, computer());
  runUntil(io, [&] { return hostConnected; });
  auto viewer = [&]() -> asio::awaitable<void> {
    co_await Unattended::connectInstalled(site, kToken, config.hostId, kPassword, "Helper",
                                          "screen", std::nullopt, std::nullopt);
  };
  auto client = spawn(io, viewer());
  // Let it get as far as waiting for the challenge.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // Real time, not the gate's `now`: the loop keeps running both coroutines for 300 ms so the
  // handshake can proceed.
  runUntil(io, [&] { return std::chrono::steady_clock::now() > until; });
  client->cancel.emit(asio::cancellation_type::terminal);
  // Both tasks must finish before the test returns, as they use lambdas and `hostSaw` from this
  // stack frame.
  runUntil(io, [&] { return client->done && host->done; });
  // The viewer's task ends with a cancellation rather than a ShareError, so a caller can tell a
  // user who backed out from a connection that failed.
  EXPECT_TRUE(isCancellation(client->error));
  EXPECT_EQ(hostSaw, "The session ended.");
}

TEST_F(UnattendedAccess, AComputerThatFallsSilentAfterTheHandshakeStopsTheWait) {
  startRelay();
  // The computer answers the handshake, then never sends its challenge.
  auto computer = [&]() -> asio::awaitable<void> {
    try {
      auto [link, paired] = co_await pairedHostLink();
      co_await link->readMessage();
    } catch (const ShareError&) {
    }
  };
  auto host = spawn(io, computer());
  runUntil(io, [&] { return hostConnected; });
  Outcome o;
  try {
    runTask(io, [&]() -> asio::awaitable<void> {
      // The last argument shortens the wait for the computer to 200 ms. The host link stays open
      // meanwhile, so it is this limit, not a closed link, that ends the attempt.
      co_await Unattended::connectInstalled(site, kToken, config.hostId, kPassword, "Helper",
                                            "screen", std::nullopt, std::nullopt,
                                            std::chrono::milliseconds(200));
    }());
  } catch (const ShareError& e) {
    o.sentence = e.description();
    // Silence is reported as unavailable, like a computer that is offline and unlike a refusal.
    o.unavailable = e.computerUnavailable();
  }
  EXPECT_EQ(o.sentence,
            "The Quillmarch Agent stopped responding. The computer may be asleep or disconnected.");
  EXPECT_TRUE(o.unavailable);
  runUntil(io, [&] { return host->done; });
}

// The viewer's client against a scripted installed computer.
class ScriptedComputer : public UnattendedAccess {
 protected:
  // The computer secures the link, then sends `script`'s messages in answer to the proof.
  std::string viewerFailsAgainst(
      std::function<std::vector<json>(const json& proof, const std::string& agentNonce)> answers,
      std::optional<json> challengeOverride = std::nullopt, json* proofSeen = nullptr,
      std::optional<int> maxHeight = std::nullopt,
      std::optional<AgentDisplay::Viewport> viewport = std::nullopt,
      std::string action = "screen") {
    auto computer = [&]() -> asio::awaitable<void> {
      auto [link, paired] = co_await pairedHostLink();
      const json unknown = {{"type", "keepalive"}};
      co_await link->send(unknown);  // skipped by the viewer
      // Handed to `answers` so a script can compute a genuine proof. With a challenge override the
      // viewer sees the override's nonce instead, and this one proves nothing.
      const std::string agentNonce = Unattended::newNonce();
      json challenge = challengeOverride.value_or(json{{"type", "challenge"},
                                                       {"salt", config.salt},
                                                       {"iterations", config.iterations},
                                                       {"nonce", agentNonce}});
      co_await link->send(challenge);
      json proof;
      // After a "denied" in the challenge's place the viewer sends no proof, so there is nothing
      // to read.
      if (challenge["type"] == "challenge") {
        try {
          // Throws when the viewer rejected the challenge and left. The catch lets the script end
          // normally, and `proofSeen` then keeps its earlier value.
          proof = co_await link->readMessage();
          if (proofSeen) *proofSeen = proof;
          for (const json& answer : answers(proof, agentNonce)) co_await link->send(answer);
        } catch (const ShareError&) {
        }
      }
      // Ends the wait of a viewer whose script had no answer to give.
      link->close();
    };
    hostConnected = false;
    auto task = spawn(io, computer());
    runUntil(io, [&] { return hostConnected || task->done; });
    // Stays empty when the viewer accepts the computer, so "" is the expected value for success.
    std::string sentence;
    try {
      runTask(io, [&]() -> asio::awaitable<void> {
        co_await Unattended::connectInstalled(site, kToken, config.hostId, kPassword, "Helper",
                                              action, maxHeight, viewport);
      }());
    } catch (const ShareError& e) {
      sentence = e.description();
    }
    runUntil(io, [&] { return task->done; });
    return sentence;
  }

  std::vector<std::uint8_t> key() const { return *base64::decode(config.key); }
};

TEST_F(ScriptedComputer, AnswersThatDoNotProveTheComputer) {
  startRelay();
  // Wraps a function making one message into one returning a list. `make` is captured by copy
  // because the returned lambda is used after this call has ended.
  const auto reply = [&](std::function<json(const json&, const std::string&)> make) {
    return [make](const json& proof, const std::string& nonce) {
      return std::vector<json>{make(proof, nonce)};
    };
  };
  EXPECT_EQ(viewerFailsAgainst(reply([](const json& proof, const std::string&) {
              return json{{"type", "allow"}, {"mac", proof["mac"]}};  // the viewer's own proof back
            })),
            kNoProof);
  EXPECT_EQ(
      viewerFailsAgainst(reply([](const json&, const std::string&) {
        // 31 bytes also encode to 44 characters, the length of a genuine mac, so the text looks
        // right and only the decoded value is wrong.
        return json{{"type", "allow"}, {"mac", base64::encode(std::vector<std::uint8_t>(31, 1))}};
      })),
      kNoProof);
  EXPECT_EQ(viewerFailsAgainst(reply([](const json&, const std::string&) {
              return json{{"type", "allow"}, {"mac", std::string(201, 'A')}};
            })),
            kNoProof);
  EXPECT_EQ(viewerFailsAgainst(reply([](const json&, const std::string&) {
              return json{{"type", "challenge"}};
            })),
            "The computer answered something unexpected.");
  EXPECT_EQ(viewerFailsAgainst(reply([](const json&, const std::string&) {
              return json{{"type", "denied"}, {"reason", "Wrong password for this computer."}};
            })),
            "Wrong password for this computer.");
  EXPECT_EQ(viewerFailsAgainst(reply([](const json&, const std::string&) {
              return json{{"type", "denied"}};
            })),
            "The computer refused the connection.");
  // And a right answer is accepted, "uninstalled" alike.
  EXPECT_EQ(viewerFailsAgainst(reply([&](const json& proof, const std::string& nonce) {
              // The agent's proof uses the label "agent" and puts the computer's nonce before the
              // viewer's. The viewer's own proof sent back, as in the first case, therefore
              // doesn't pass.
              return json{{"type", "uninstalled"},
                          {"mac", Unattended::proof(key(), "agent", nonce,
                                                    proof["nonce"].get<std::string>())}};
            })),
            "");
}

TEST_F(ScriptedComputer, ChallengesAndDenialsInItsPlace) {
  startRelay();
  const auto none = [](const json&, const std::string&) { return std::vector<json>{}; };
  const std::string unreadable = "The computer's question couldn't be read.";
  const std::string nonce16(16, 'n');
  struct Case {
    json challenge;
    std::string sentence;
  };
  // Each unreadable challenge spoils one field and keeps the others valid, so a failure points to
  // that check. 9999 iterations and a 15-character nonce sit one below values that the next test
  // shows being answered. An empty reason is treated like a missing one.
  for (const Case& c : {
           Case{{{"type", "challenge"},
                 {"salt", config.salt},
                 {"iterations", 9999},
                 {"nonce", nonce16}},
                unreadable},
           Case{{{"type", "challenge"},
                 {"salt", config.salt},
                 {"iterations", 10000001},
                 {"nonce", nonce16}},
                unreadable},
           Case{{{"type", "challenge"},
                 {"salt", config.salt},
                 {"iterations", 10000},
                 {"nonce", std::string(15, 'n')}},
                unreadable},
           Case{{{"type", "challenge"},
                 {"salt", config.salt},
                 {"iterations", 10000},
                 {"nonce", std::string(65, 'n')}},
                unreadable},
           Case{{{"type", "challenge"},
                 {"salt", "not base64"},
                 {"iterations", 10000},
                 {"nonce", nonce16}},
                unreadable},
           Case{{{"type", "denied"},
                 {"reason", "Too many wrong passwords. Try again in 15 minutes."}},
                "Too many wrong passwords. Try again in 15 minutes."},
           Case{{{"type", "denied"}, {"reason", ""}}, "The computer refused the connection."},
       }) {
    EXPECT_EQ(viewerFailsAgainst(none, c.challenge), c.sentence) << c.challenge.dump();
  }
}

TEST_F(ScriptedComputer, ProofCarriesSizesOnlyForTheScreen) {
  startRelay();
  const auto none = [](const json&, const std::string&) { return std::vector<json>{}; };
  // A minimal valid challenge is answered.
  json proof;
  // 10000 iterations and 16 characters are the smallest values the neighbouring cases leave
  // acceptable.
  const json minimal = {{"type", "challenge"},
                        {"salt", config.salt},
                        {"iterations", 10000},
                        {"nonce", std::string(16, 'n')}};
  // The returned sentence is ignored: no answer follows the proof, and only the proof's contents
  // matter here.
  viewerFailsAgainst(none, minimal, &proof, 720, AgentDisplay::Viewport{1440, 900});
  EXPECT_EQ(proof["type"], "proof");
  EXPECT_EQ(proof["maxHeight"], 720);
  EXPECT_EQ(proof["viewportWidth"], 1440);
  EXPECT_EQ(proof["viewportHeight"], 900);
  // A height of 900 is left out of the proof, where 720 was sent. `proof` still holds the previous
  // message until a new one arrives, so a missing proof would fail the next check too.
  viewerFailsAgainst(none, std::nullopt, &proof, 900, std::nullopt);
  EXPECT_FALSE(proof.contains("maxHeight"));
  // The same sizes that went out for a screen are dropped for an uninstall; the action check also
  // shows that this proof is a new one.
  viewerFailsAgainst(none, std::nullopt, &proof, 720, AgentDisplay::Viewport{1440, 900},
                     "uninstall");
  EXPECT_EQ(proof["action"], "uninstall");
  EXPECT_FALSE(proof.contains("maxHeight"));
  EXPECT_FALSE(proof.contains("viewportWidth"));
}

}  // namespace
