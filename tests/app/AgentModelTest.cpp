// The interactive flow against the development relay, with a viewer made
// from the share library and fakes for the desktop, the administrator-run actions and the
// screen. Where the relay cannot say something (a pairing without a name, messages of other
// kinds), the test plays the relay over in-memory WebSockets instead.
#include "app/AgentModel.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AppFakes.hpp"
#include "FakeWebSocket.hpp"
#include "HandshakePeer.hpp"
#include "RelayFixture.hpp"
#include "TestViewer.hpp"
#include "base/Base64.hpp"
#include "base/Bytes.hpp"
#include "unattended/Unattended.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// Takes the agent's model through whole sessions, from the typed code to the ended, installed or
// updated state, with the relay, the viewer and the model on one io_context. The fixture owns the
// fakes and keeps the latest snapshot the model reports. A test calls the model, runs the
// io_context until a step or counter is reached, and then checks the window, the fakes and what
// the viewer received. PlayedRelay replaces the relay with a link in memory, while InstallOffer
// runs the viewer's installation as a task beside the model.
const std::string kHost = ShareRelay::serviceHostName();
const std::string kWaiting = "Connected. Waiting for the person who invited you…";
const std::string kNothingShared = "\n\nNothing on this computer is shared any more.";
const std::string kHelperAccount = "helper@example.com, signed in with Google";
const std::string kPromptCancelled = "The administrator password prompt was cancelled.";
constexpr auto kNothingSharedEnd = step::Ended::Outcome::nothingShared;
constexpr auto kNothingInstalledEnd = step::Ended::Outcome::nothingInstalled;

// Writes a step as text for failure messages and comparisons. A missing optional text becomes "-".
// A new kind of step needs a branch of its own here, as the lambda would otherwise end without
// returning a string.
std::string show(const AgentStep& step) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, step::EnterCode>)
          return "enterCode(" + s.problem.value_or("-") + ")";
        if constexpr (std::is_same_v<S, step::Permissions>) return "permissions(" + s.join + ")";
        if constexpr (std::is_same_v<S, step::Connecting>) return "connecting(" + s.text + ")";
        if constexpr (std::is_same_v<S, step::Ask>) return "ask(" + s.who + ", " + s.account + ")";
        if constexpr (std::is_same_v<S, step::Install>) {
          return "install(" + s.who + ", " + s.account + ", " + s.already.value_or("-") + ")";
        }
        if constexpr (std::is_same_v<S, step::Installed>) return "installed(" + s.text + ")";
        if constexpr (std::is_same_v<S, step::Sharing>) return "sharing(" + s.who + ")";
        if constexpr (std::is_same_v<S, step::Ended>) {
          return "ended(" + s.text + ", " + std::to_string(static_cast<int>(s.outcome)) + ")";
        }
      },
      step);
}

// The model's link opener has to return something to await; this wraps a link that exists already.
// The link is passed by value, so the coroutine holds its own share of it.
asio::awaitable<std::shared_ptr<RelayLink>> ready(std::shared_ptr<RelayLink> link) {
  co_return link;
}

// The viewer's side of an invite: joins, waits for the pairing and secures the link.
asio::awaitable<void> joinAsViewer(std::string site, ShareInvite invite,
                                   std::shared_ptr<RelayLink>& out) {
  auto link = co_await ShareRelay::connectViewer(site, invite);
  json message;
  // Other messages may come before the pairing, such as the one that says to wait, and they are
  // skipped. The handshake must not begin until the pairing has arrived.
  do {
    message = co_await link->readMessage();
  } while (message["type"] != "paired");
  co_await link->secureAsViewer(std::nullopt);
  // Set last, so the caller gets the link only when it is secured. If a step above throws, `out`
  // keeps what it had.
  out = link;
}

// A raw RFB 3.8 handshake that expects the server to turn the viewer away: the reason.
asio::awaitable<void> readRefusal(ByteChannel& channel, std::string& reason) {
  // Both sides begin with a version line of 12 bytes, the server first.
  co_await channel.read(12);
  const std::vector<std::uint8_t> version(TestViewer::kVersion, TestViewer::kVersion + 12);
  co_await channel.write(version);
  const auto types = co_await channel.read(1);
  // In RFB 3.8 a count of zero security types is a refusal, and a four-byte length in big-endian
  // order and the reason follow. Any other count means that the server would let the viewer in.
  if (types[0] != 0) throw std::runtime_error("the server offered security types");
  const auto length = co_await channel.read(4);
  const auto text = co_await channel.read(bytes::be32(length, 0));
  reason.assign(text.begin(), text.end());
}

class AgentModelTest : public RelayFixture {
 protected:
  void SetUp() override {
    // The process ID and the test's name keep runs that go on at the same time out of each other's
    // directories.
    root = std::filesystem::temp_directory_path() /
           ("qm-app-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process IDs come round again, so a directory left by an earlier run is removed before use.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }
  // The model is shut down and the io_context runs on for a moment, so its pending work can finish
  // while the fakes and the relay still exist. Only then are the model, the relay and the
  // directory taken away, in that order.
  void TearDown() override {
    if (model) {
      model->shutdown();
      runFor(std::chrono::milliseconds(50));
    }
    model.reset();
    RelayFixture::TearDown();
    std::filesystem::remove_all(root);
  }

  void makeModel(AgentLinkOpener openLink = {}) {
    if (model) {  // the previous case's model goes quietly
      // The observer is removed before the shutdown, so a late snapshot of the old model can't
      // overwrite `last` or raise the count for the new one.
      model->observe({});
      model->shutdown();
      runFor(std::chrono::milliseconds(30));
    }
    // The model gets the fakes, a root directory of its own and `timing`. A test that wants other
    // waits has to set them before this call.
    model = AgentModel::create(
        {io.get_executor(), app, elevation, screen, input, modes,
         [this](const std::string& line) { logLines.push_back(line); }, site, "1.0",
         [this] { return invite_; }, [this](const std::string& join) { saved.push_back(join); },
         [this] { ++cleared; }, InstalledAgentFiles(root), timing, std::move(openLink)});
    model->observe([this](const AgentSnapshot& s) {
      last = s;
      // Counts every report, even one that shows the same step again, so a test can wait for a
      // fresh snapshot when the step alone would not tell.
      ++snapshots;
    });
  }

  // Runs the model until its step is `expected`; false (with the step it shows) otherwise.
  ::testing::AssertionResult reaches(const AgentStep& expected,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The wait also ends when the time is up, so the step is compared once more below. If `last`
    // already shows the expected step this succeeds at once, so it can't prove that a new report
    // came.
    runUntil(io, [&] { return last.step == expected || std::chrono::steady_clock::now() > end; });
    if (last.step == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "shows " << show(last.step) << ", not " << show(expected);
  }
  // Uses up the whole time whatever happens, which gives an unwanted late change the chance to
  // show itself before a test says there was none.
  void runFor(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    runUntil(io, [&] { return std::chrono::steady_clock::now() > end; });
  }

  // The model on the code step with the invite's code typed in, connected and waiting.
  void connectTo(std::optional<std::string> purpose = std::nullopt) {
    runTask(io, [&]() -> asio::awaitable<void> {
      // Named: GCC 12 destroys a temporary converted into a coroutine's parameter twice.
      const std::string token = kToken, name = "Helper";
      invite = co_await ShareRelay::createInvite(site, token, name, purpose);
    }());
    makeModel();
    model->start();
    ASSERT_TRUE(reaches(step::EnterCode{}));
    // The code must be set first, because connecting reads what was typed.
    model->setCode(invite.codeForReading());
    model->connectTyped();
    // Waiting for this step makes sure that the agent is at the relay before any viewer joins.
    ASSERT_TRUE(reaches(step::Connecting{kWaiting}));
  }
  // ... and the viewer joined and secured.
  void viewerJoins() {
    // The model lives on the same io_context, so its half of the handshake goes on while this call
    // waits for the viewer's half.
    runTask(io, joinAsViewer(site, invite, viewer));
    ASSERT_TRUE(viewer);
  }
  // The whole way to the consent question.
  void askedByHelper() {
    startRelay();
    connectTo();
    viewerJoins();
    ASSERT_TRUE(reaches(step::Ask{"Helper", kHelperAccount}));
    // The person compares the two numbers by eye, so both ends must come to the same one.
    EXPECT_EQ(last.checkCode, viewer->checkCode());
  }
  // Allowed, with the viewer reading "allow" and then speaking RFB until the session runs.
  void sharingWithHelper(TestViewer& rfb) {
    model->answer(true);
    runTask(io, [&]() -> asio::awaitable<void> {
      // The permission is a message on the link and has to be read before the channel carries RFB,
      // or the viewer would take it for part of the RFB handshake.
      const json allow = co_await viewer->readMessage();
      // The usual ASSERT macros return with a plain `return`, which a coroutine doesn't allow, so
      // this check has its own macro.
      CO_ASSERT_EQ(allow, json({{"type", "allow"}}));
      co_await rfb.handshake();
    }());
    ASSERT_TRUE(reaches(step::Sharing{"Helper"}));
    EXPECT_TRUE(app.minimized);
    EXPECT_TRUE(app.barShown());
    EXPECT_EQ(app.barWho, "Helper");
    EXPECT_TRUE(app.keptAwake());
    EXPECT_EQ(app.awakeReason, "Screen shared with Quillmarch");
  }
  // What the viewer reads next: a message, or the sentence its link ended with.
  std::string viewerReads() {
    std::string out;
    runTask(io, [&]() -> asio::awaitable<void> {
      try {
        // The message is written without spaces and with its keys in order, so tests can compare
        // it with a fixed text.
        out = (co_await viewer->readMessage()).dump();
      } catch (const ShareError& e) {
        // The prefix keeps a sentence that ended the link apart from a message, so one string can
        // carry either outcome.
        out = "ended: " + e.description();
      }
    }());
    return out;
  }

  // Shortened waits, except the offer's: the viewer's PBKDF2 may be slow (under valgrind).
  AgentModelTiming timing = {
      std::chrono::seconds(30),
      3,
      std::chrono::milliseconds(20),
      {std::chrono::milliseconds(1), std::chrono::milliseconds(300), std::chrono::milliseconds(1)},
      {std::chrono::milliseconds(5), std::chrono::milliseconds(5)}};
  FakeAppPlatform app;
  FakeElevation elevation;
  OneDisplayScreen screen;
  NullInputPlatform input;
  NoDisplayModes modes;
  std::filesystem::path root;
  std::vector<std::string> logLines;
  std::optional<std::string> invite_;  // what findInvite finds
  // Every join the model asked to keep for a later start, in order, so a join saved twice would be
  // seen.
  std::vector<std::string> saved;
  // How often the model asked for the pending invite to be dropped.
  int cleared = 0;

  std::shared_ptr<AgentModel> model;
  // Holds the newest report only; steps that follow each other quickly may go by unseen between
  // two checks.
  AgentSnapshot last;
  int snapshots = 0;
  ShareInvite invite;
  // Empty until a viewer has joined; a later case replaces it with its own link.
  std::shared_ptr<RelayLink> viewer;
};

TEST_F(AgentModelTest, TextWithoutACodeShowsTheProblemAndConnectsNowhere) {
  makeModel();
  // The observer hears from the model before start is called, so the window has something to show
  // from the beginning.
  runUntil(io, [&] { return snapshots > 0; });
  EXPECT_EQ(show(last.step), show(step::Connecting{"Starting…"}));
  model->start();
  ASSERT_TRUE(reaches(step::EnterCode{}));
  model->setCode("hello there");
  model->connectTyped();
  ASSERT_TRUE(reaches(
      step::EnterCode{"That isn't a code: it has 9 digits, like 482 913 507. A link works too."}));
  EXPECT_EQ(last.code, "hello there");
  // The computer's name is not looked up, and no relay runs in this test: the text is turned down
  // before any attempt to connect.
  EXPECT_EQ(app.nameLookups, 0);
}

TEST_F(AgentModelTest, WithoutScreenRecordingTheJoinWaitsAsPendingInvite) {
  invite_ = "code=482913507";
  app.captureAllowed = false;
  makeModel();
  model->start();
  model->start();  // the appear action runs once
  ASSERT_TRUE(reaches(step::Permissions{"code=482913507"}));
  // One entry although start was called twice: the second call must not save the join or ask for
  // the permission again.
  EXPECT_EQ(saved, std::vector<std::string>{"code=482913507"});
  EXPECT_EQ(app.captureRequests, 1);
  // The invite has to stay, because the person reopens the app after giving the permission and the
  // join goes on from there.
  EXPECT_EQ(cleared, 0);
  model->reopen();
  model->openScreenRecordingSettings();
  runUntil(io, [&] { return app.reopens == 1 && app.panes.size() == 1; });
  EXPECT_EQ(app.panes, std::vector<std::string>{"Privacy_ScreenCapture"});
}

TEST_F(AgentModelTest, AnUnknownCodeComesBackAsTheRelaysSentence) {
  startRelay();
  invite_ = "code=111222333";  // found at start, with permission: the pending invite goes
  makeModel();
  model->start();
  ASSERT_TRUE(reaches(step::EnterCode{
      "This code isn't valid or has expired. Ask the person helping you for a new one."}));
  EXPECT_EQ(cleared, 1);
  // The name is looked up once here, while the text that was no code in the test above led to no
  // lookup.
  EXPECT_EQ(app.nameLookups, 1);
}

TEST_F(AgentModelTest, CancelWhileWaitingReturnsToTheCodeWithoutAProblem) {
  startRelay();
  connectTo();
  EXPECT_EQ(last.code, invite.codeForReading());
  model->backToCode();
  ASSERT_TRUE(reaches(step::EnterCode{}));
  runFor(std::chrono::milliseconds(200));  // the failed relay read reports nothing
  EXPECT_EQ(show(last.step), show(step::EnterCode{}));
  // The code stays in the field, so the person can try again without typing it a second time.
  EXPECT_EQ(last.code, invite.codeForReading());
}

TEST_F(AgentModelTest, DeclineTellsTheViewerAndEnds) {
  askedByHelper();
  EXPECT_EQ(app.activations, 1);
  // Both ends committed to their nonces: only the number shown is logged.
  EXPECT_EQ(logLines, std::vector<std::string>{"security check number shown: " + last.checkCode});
  model->answer(false);
  ASSERT_TRUE(
      reaches(step::Ended{"You declined. Helper can't see this computer.", kNothingSharedEnd}));
  // The viewer reads the decline first and only then the end of the link. If the model closed
  // before sending, the viewer would learn only that the link had ended.
  EXPECT_EQ(viewerReads(), R"({"type":"decline"})");
  // Finding the prefix at position 0 means that the text starts with it. The rest of the sentence
  // is left open here.
  EXPECT_EQ(viewerReads().rfind("ended: ", 0), 0u);
}

// Closing the window while the question is open is a no: the viewer hears the decline, not a
// link that just ends.
TEST_F(AgentModelTest, ClosingTheWindowDuringTheQuestionDeclines) {
  askedByHelper();
  model->shutdown();
  EXPECT_EQ(viewerReads(), R"({"type":"decline"})");
}

TEST_F(AgentModelTest, TheViewerEndingTheSessionEndsSharing) {
  askedByHelper();
  // The channel has a variable of its own because the viewer below is given a reference to it, so
  // it must live longer than that viewer.
  auto channel = viewer->channel();
  TestViewer rfb(*channel);
  sharingWithHelper(rfb);
  EXPECT_EQ(rfb.size(), (FrameSize{64, 48}));
  EXPECT_EQ(rfb.name, "Test Mac");
  // Closed from the viewer's side, which is why the sentence names the helper and not the person
  // at this computer.
  viewer->close();
  ASSERT_TRUE(reaches(step::Ended{"Helper ended the session." + kNothingShared}));
  EXPECT_FALSE(app.minimized);
  EXPECT_FALSE(app.barShown());
  EXPECT_FALSE(app.keptAwake());
}

TEST_F(AgentModelTest, StopFromTheBarEndsSharingAndRestoresTheWindow) {
  askedByHelper();
  auto channel = viewer->channel();
  TestViewer rfb(*channel);
  sharingWithHelper(rfb);
  app.barStop();
  ASSERT_TRUE(reaches(step::Ended{"You stopped sharing." + kNothingShared}));
  // Exactly one restore: the stop and the end of the session that follows it must not both bring
  // the window back.
  EXPECT_EQ(app.restores, 1);
  EXPECT_FALSE(app.barShown());
  EXPECT_FALSE(app.keptAwake());
  // The viewer's session ends with it.
  bool ended = false;
  runTask(io, [&]() -> asio::awaitable<void> {
    try {
      // Data sent before the stop may still lie ahead of the end, so the loop reads on until the
      // channel reports that it is closed.
      for (;;) co_await channel->read(1);
    } catch (const ChannelClosed&) {
      ended = true;
    }
  }());
  EXPECT_TRUE(ended);
}

TEST_F(AgentModelTest, TheDesktopsOwnStopEndsSharingAsTheBarDoes) {
  askedByHelper();
  auto channel = viewer->channel();
  TestViewer rfb(*channel);
  sharingWithHelper(rfb);
  // The stop comes from the screen this time and not from the bar, yet the text, the hidden bar
  // and the single restore have to be the same.
  screen.desktopStopsSharing();
  ASSERT_TRUE(reaches(step::Ended{"You stopped sharing." + kNothingShared}));
  EXPECT_FALSE(app.barShown());
  EXPECT_EQ(app.restores, 1);
}

TEST_F(AgentModelTest, CaptureThatCannotStartIsToldToTheViewerAndThePerson) {
  struct Case {
    std::optional<int> failure;
    bool noDisplay;
    std::string text;
  };
  const Case cases[] = {
      {platform::kCaptureDeclined, false,
       "Allow Quillmarch Agent to share the screen when your desktop asks, then reopen it."},
      {std::nullopt, true,
       "This computer couldn't start screen capture: No display is available. On the computer, wake "
       "the display or open its lid, then reconnect."},
  };
  startRelay();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both settings are written in each pass, so neither the failure nor the empty display list
    // stays on for the other case.
    screen.failure = c.failure;
    screen.list = c.noDisplay ? std::vector<platform::Display>{}
                              : std::vector<platform::Display>{{1, 64, 48, {0, 0}}};
    connectTo();
    viewerJoins();
    ASSERT_TRUE(reaches(step::Ask{"Helper", kHelperAccount}));
    model->answer(true);
    std::string reason;
    runTask(io, [&]() -> asio::awaitable<void> {
      co_await viewer->readMessage();  // "allow"
      auto channel = viewer->channel();
      co_await readRefusal(*channel, reason);
    }());
    // The helper gets the reason as an RFB refusal over the channel that was already allowed, and
    // the window shows the same sentence, so both people know what to do.
    EXPECT_EQ(reason, c.text);
    EXPECT_TRUE(reaches(step::Ended{c.text, kNothingSharedEnd}));
    EXPECT_FALSE(app.barShown());
    EXPECT_FALSE(app.keptAwake());
  }
}

// The relay always names its viewer; the test plays the relay to send what it never does.
class PlayedRelay : public AgentModelTest {
 protected:
  // The model connects over one end; the test's link (the relay, then the viewer) is the
  // other.
  void connectOverFake() {
    auto [agentEnd, testEnd] = FakeWebSocket::pair(io.get_executor());
    relayEnd = testEnd;
    viewer = std::make_shared<RelayLink>(testEnd, kHost);
    auto agent = std::make_shared<RelayLink>(agentEnd, kHost);
    // The opener ignores its four arguments and hands out the one link made above, so each model
    // needs a fresh pair of ends.
    makeModel([agent](std::string, std::string, std::string, std::string) { return ready(agent); });
    // Any code with nine digits will do, since no relay looks it up.
    model->setCode("482 913 507");
    model->connectTyped();
  }
  void relaySends(const json& message) {
    // The message is captured by reference, which holds because the call returns only after the
    // task has ended.
    runTask(io, [&]() -> asio::awaitable<void> { co_await viewer->send(message); }());
  }
  void secureAsViewer() { runTask(io, viewer->secureAsViewer(std::nullopt)); }

  std::shared_ptr<FakeWebSocket> relayEnd;
};

TEST_F(PlayedRelay, WhoIsAskingAsThePairingTellsIt) {
  struct Case {
    json paired;
    std::string who, account;
  };
  // The names google and microsoft get a capital letter, while apple is shown as it came. In the
  // last case the viewer is a number and the email is missing, so both texts fall back to general
  // wording, even though a provider is given.
  const Case cases[] = {
      {{{"type", "paired"},
        {"viewer", "Ana"},
        {"email", "ana@example.com"},
        {"provider", "google"}},
       "Ana",
       "ana@example.com, signed in with Google"},
      {{{"type", "paired"},
        {"viewer", "Ana"},
        {"email", "ana@example.com"},
        {"provider", "microsoft"}},
       "Ana",
       "ana@example.com, signed in with Microsoft"},
      {{{"type", "paired"}, {"viewer", "Ana"}, {"email", "ana@example.com"}, {"provider", "apple"}},
       "Ana",
       "ana@example.com, signed in with apple"},
      {{{"type", "paired"}, {"viewer", 7}, {"provider", "google"}},
       "Someone",
       "a Quillmarch account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paired.dump());
    connectOverFake();
    // Shown until the relay has answered; the text that asks to wait appears only after its
    // "waiting" message.
    ASSERT_TRUE(reaches(step::Connecting{"Connecting to " + ShareRelay::siteHostName(site) + "…"}));
    relaySends({{"type", "waiting"}});
    ASSERT_TRUE(reaches(step::Connecting{kWaiting}));
    // Other kinds, and messages without a kind, change nothing.
    const int before = snapshots;
    relaySends({{"type", "keepalive"}});
    relaySends({{"kind", "paired"}});
    runFor(std::chrono::milliseconds(30));
    // Compares the number of reports and not the step, so even a repeated report of the same step
    // would be noticed.
    EXPECT_EQ(snapshots, before);
    relaySends(c.paired);
    // The question may come only when the link is secured, because the check number it shows is a
    // result of that handshake.
    secureAsViewer();
    EXPECT_TRUE(reaches(step::Ask{c.who, c.account}));
    EXPECT_EQ(last.checkCode, viewer->checkCode());
    const int shown = snapshots;
    model->backToCode();
    // Waits for the report of the return, so this case's model has settled before the next one is
    // built.
    runUntil(io, [&] { return snapshots > shown; });
  }
}

// A viewer without the commit step could be a relay that left it out to steer the number:
// the person is told to get the helper's app updated, and no number is shown.
TEST_F(PlayedRelay, AnOlderHandshakeIsRefused) {
  connectOverFake();
  relaySends({{"type", "paired"}, {"viewer", "Ana"}});
  runTask(io, [&]() -> asio::awaitable<void> {
    // The peer speaks the first version of the handshake straight over the socket, as the
    // RelayLink on this end would use the current one.
    co_await handshakePeer::versionOne(*relayEnd, /*asAgent=*/false);
  }());
  ASSERT_TRUE(reaches(step::EnterCode{
      "The Quillmarch that is connecting is out of date: it needs the latest version from " +
      kHost + "."}));
  // An empty number here and no log line about one below: the person has nothing to compare, so
  // the session can't be approved by mistake.
  EXPECT_EQ(last.checkCode, "");
  for (const auto& line : logLines) EXPECT_EQ(line.find("security check"), std::string::npos);
}

TEST_F(PlayedRelay, AnInstallRequestWithoutAnEmailInstallsNothing) {
  connectOverFake();
  relaySends({{"type", "paired"}, {"viewer", "Ana"}, {"purpose", "install"}});
  secureAsViewer();
  const auto verifier = Unattended::makeVerifier("correct horse battery");
  // The offer itself is complete, so the missing email in the pairing is the only reason to refuse
  // it.
  relaySends({{"type", "install"},
              {"salt", verifier.salt},
              {"iterations", verifier.iterations},
              {"key", verifier.key}});
  ASSERT_TRUE(
      reaches(step::EnterCode{ShareRelay::siteHostName(site) +
                              " didn't say which account is asking, so nothing was installed."}));
  // The viewer gets no decline, because nobody was asked; the link just ends.
  EXPECT_EQ(viewerReads(), "ended: The other side ended the session.");
  EXPECT_EQ(elevation.calls(), 0);
}

// The install offer through the relay: the viewer's side is Unattended::install.
class InstallOffer : public AgentModelTest {
 protected:
  // Up to the install question, with the viewer's install running; `before` goes first.
  std::shared_ptr<SpawnedTask> offered(std::optional<json> before = std::nullopt) {
    // The purpose in the invite is what makes the model wait for an install offer and ask the
    // install question.
    connectTo("install");
    viewerJoins();
    if (before) {
      runTask(io, [&]() -> asio::awaitable<void> { co_await viewer->send(*before); }());
    }
    // The link and the test are parameters and not captures. Parameters are kept with the
    // coroutine, while captures would vanish with the lambda object once this statement ends.
    return spawn(io,
                 [](std::shared_ptr<RelayLink> link, InstallOffer* test) -> asio::awaitable<void> {
                   // Named: GCC 12 destroys a temporary converted into a coroutine's parameter
                   // twice.
                   std::string password = "correct horse battery";
                   // Written only when the installation succeeded; after an error `computer` keeps
                   // the value it had.
                   test->computer = co_await Unattended::install(*link, std::move(password));
                 }(viewer, this));
  }
  // The viewer's outcome: "" when it installed, else its sentence.
  std::string viewerOutcome(const std::shared_ptr<SpawnedTask>& task) {
    runUntil(io, [&] { return task->done; });
    try {
      // Throws again what ended the task. A ShareError becomes its sentence, and anything else
      // goes on and fails the test.
      task->get();
    } catch (const ShareError& e) {
      return e.description();
    }
    return "";
  }

  // Not cleared between cases, so a test that checks whether it is set has to reset it first.
  std::optional<InstalledComputer> computer;
};

TEST_F(InstallOffer, ClosingTheWindowDuringTheQuestionDeclines) {
  startRelay();
  const auto viewerTask = offered();
  ASSERT_TRUE(reaches(step::Install{"Helper", kHelperAccount, std::nullopt}));
  bool settled = false;
  // The callback reports that the shutdown has settled. The decline has to reach the viewer
  // although the window is already closing.
  model->shutdown([&settled] { settled = true; });
  EXPECT_EQ(viewerOutcome(viewerTask), "They declined. Nothing was installed.");
  runUntil(io, [&] { return settled; });
  EXPECT_TRUE(settled);
  EXPECT_TRUE(elevation.installs.empty());
}

TEST_F(InstallOffer, TheAnswerReachesTheViewer) {
  struct Case {
    bool allow;
    std::optional<std::string> failure;
    bool installedBefore;
    std::string viewerSees;
    AgentStep ends;
  };
  const std::string prompt =
      "The administrator password prompt was cancelled, so nothing was installed.";
  // The three ways it can go: allowed and installed, allowed but failed at the password prompt,
  // and declined. The failure's text reaches the viewer inside a longer sentence, while the window
  // shows it as it is.
  const Case cases[] = {
      {true, std::nullopt, false, "",
       step::Installed{
           "Helper can now reach this computer from Quillmarch at any time — also at the login window. A red bar shows here whenever they are connected."}},
      {true, prompt, true, "The agent couldn't install itself: " + prompt,
       step::Ended{prompt, kNothingInstalledEnd}},
      {false, std::nullopt, false, "They declined. Nothing was installed.",
       step::Ended{"You declined. Nothing was installed; Helper can't reach this computer.",
                   kNothingInstalledEnd}},
  };
  startRelay();
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.ends));
    // Files written for an earlier case are removed, as the question would otherwise name an owner
    // this case doesn't have.
    std::filesystem::remove_all(root / "var");
    std::filesystem::remove_all(root / "etc");
    if (c.installedBefore) {
      std::filesystem::create_directories(root / "etc/systemd/system");
      std::filesystem::create_directories(root / "var/lib/quillmarch-agent");
      // The unit file and the owner's file under the test's root are what the model finds as an
      // agent already installed; the question then shows the owner's address.
      std::ofstream(root / "etc/systemd/system/net.quillmarch.agent.service") << "[Unit]\n";
      std::ofstream(root / "var/lib/quillmarch-agent/owner.txt") << "owner@example.com\n";
    }
    elevation.installs.clear();
    elevation.installResult = c.failure;
    // Trust for controlling the computer is on here, so the snapshot has to say so while the
    // question is still open.
    app.trusted = true;
    // A message of another kind first: skipped, the offer still counts.
    const auto viewerTask = offered(json{{"type", "hello"}});
    ASSERT_TRUE(reaches(step::Install{
        "Helper", kHelperAccount,
        c.installedBefore ? std::optional<std::string>("owner@example.com") : std::nullopt}));
    EXPECT_TRUE(last.canControl);
    EXPECT_EQ(last.checkCode, viewer->checkCode());
    model->answer(c.allow);
    EXPECT_EQ(viewerOutcome(viewerTask), c.viewerSees);
    EXPECT_TRUE(reaches(c.ends));
    if (c.allow) {
      // The fake records the attempt even when it reports a failure, so the settings are checked
      // in both allowed cases.
      ASSERT_EQ(elevation.installs.size(), 1u);
      const InstalledAgentConfig& config = elevation.installs[0];
      EXPECT_TRUE(config.isComplete());
      // The installed agent belongs to the account that the question named, so the person approved
      // the same address that is written here.
      EXPECT_EQ(config.owner, "helper@example.com");
      EXPECT_EQ(config.ownerName, "Helper");
      // The test's relay is not the built-in site: the daemon is to use it too.
      EXPECT_EQ(config.site, site);
      if (!c.failure) {
        // Unattended::install has checked the static key against the ID.
        EXPECT_EQ(computer, (InstalledComputer{config.hostId, "Test Mac", "linux"}));
      }
    } else {
      EXPECT_TRUE(elevation.installs.empty());
    }
  }
}

TEST_F(InstallOffer, NoUsableOfferWithinTheWaitEndsWithTheMissingDetails) {
  // Set before connecting, because the model is built there with the waits it will use.
  timing.installOfferWait = std::chrono::milliseconds(300);
  startRelay();
  connectTo("install");
  viewerJoins();
  const auto verifier = Unattended::makeVerifier("correct horse battery");
  runTask(io, [&]() -> asio::awaitable<void> {
    const json other = {{"type", "hello"}};
    co_await viewer->send(other);
    // An offer with 9999 iterations is passed over like the message of another kind. No question
    // appears, and the wait of 300 milliseconds runs out.
    const json tooFew = {
        {"type", "install"}, {"salt", verifier.salt}, {"iterations", 9999}, {"key", verifier.key}};
    co_await viewer->send(tooFew);
  }());
  ASSERT_TRUE(reaches(
      step::EnterCode{"Quillmarch didn't send the details for installing. Ask for a new invite."}));
  // The link ends without a decline, since the person was never asked.
  EXPECT_EQ(viewerReads().rfind("ended: ", 0), 0u);
  EXPECT_EQ(elevation.calls(), 0);
}

// The root installer runs off the model's strand: the window can still cancel, and the viewer
// still learns what happened. A prompt still up is taken back and nothing is installed; an
// installer already running as root finishes, and the window then says it is installed.
TEST_F(InstallOffer, CancelWhileTheInstallerRunsEndsThePromptOrSaysWhatHappened) {
  const std::string takenBack =
      "The administrator password prompt was cancelled, so nothing was installed.";
  struct Case {
    bool promptUp;
    std::string viewerSees;
    int takenBack;
    bool windowSaysInstalled;
  };
  const Case cases[] = {
      {true, "The agent couldn't install itself: " + takenBack, 1, false},
      {false, "", 0, true},
  };
  startRelay();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.promptUp ? "prompt still up" : "installer already root");
    elevation.installs.clear();
    elevation.takenBack = 0;
    elevation.promptUp = c.promptUp;
    // Holds the installer before the answer is given; otherwise it could be done before the test
    // gets to cancel.
    elevation.hold();
    // The check further down asks whether a computer is present, so one from the earlier case must
    // not remain.
    computer.reset();
    const auto viewerTask = offered();
    ASSERT_TRUE(reaches(step::Install{"Helper", kHelperAccount, std::nullopt}));
    model->answer(true);
    ASSERT_TRUE(reaches(
        step::Connecting{"Installing… (your system asks for an administrator's password)"}));
    // The window may say it is installing before the installer has been called. Waiting for the
    // call makes sure that the cancel meets a running installation.
    runUntil(io, [&] { return elevation.calls() == 1; });
    model->backToCode();
    ASSERT_TRUE(reaches(step::EnterCode{}));
    // A prompt that is taken back ends the installer by itself. One that runs as root goes on, so
    // the test has to let it finish.
    if (!c.promptUp) elevation.release();
    // The window has already gone back to the code, but the viewer must still hear the result.
    EXPECT_EQ(viewerOutcome(viewerTask), c.viewerSees);
    EXPECT_EQ(elevation.takenBack, c.takenBack);
    EXPECT_EQ(computer.has_value(), c.viewerSees.empty());
    if (c.windowSaysInstalled) {
      // The window is moved from the code step to the installed one, so the person isn't left
      // thinking that the cancel stopped it.
      runUntil(io, [&] { return std::holds_alternative<step::Installed>(last.step); });
      EXPECT_TRUE(std::holds_alternative<step::Installed>(last.step)) << show(last.step);
    } else {
      runFor(std::chrono::milliseconds(50));
      EXPECT_EQ(show(last.step), show(step::EnterCode{}));  // nothing was installed
    }
    // Lets go of the installer in both cases, so the next pass doesn't begin with one still held.
    elevation.release();
    model->backToCode();
    ASSERT_TRUE(reaches(step::EnterCode{}));
  }
}

TEST_F(AgentModelTest, UpdateAndRemovalOutcomes) {
  struct Case {
    bool update;
    int choice;
    std::optional<std::string> failure;
    AgentStep ends;
    int calls;
  };
  // Choice 0 is "Update" and choice 1 is "Cancel", so the first case makes no call. Removal shows
  // no alert of its own, so there the choice has no effect and the call is made.
  const Case cases[] = {
      {true, 1, std::nullopt, step::EnterCode{}, 0},
      {true, 0, std::nullopt,
       step::Installed{"The installed agent was updated. You can reconnect from Quillmarch."}, 1},
      {true, 0, kPromptCancelled, step::EnterCode{"The agent wasn't updated: " + kPromptCancelled},
       1},
      {false, 1, std::nullopt, step::EnterCode{}, 1},
      {false, 1, kPromptCancelled,
       step::EnterCode{"Unattended access wasn't removed: " + kPromptCancelled}, 1},
  };
  makeModel();
  model->start();
  ASSERT_TRUE(reaches(step::EnterCode{}));
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.ends));
    app.alerts.clear();
    app.alertChoice = c.choice;
    elevation.updateResult = elevation.removeResult = c.failure;
    // Both counters go back to zero, so the expected number of calls is that of this case alone.
    elevation.updates = elevation.removals = 0;
    const int before = snapshots;
    c.update ? model->updateInstalled() : model->removeInstalled();
    // An update that is cancelled may change nothing and so report nothing; for that case the
    // alert is the sign that the model has acted.
    runUntil(io, [&] { return snapshots > before || (c.calls == 0 && !app.alerts.empty()); });
    runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(show(last.step), show(c.ends));
    EXPECT_EQ(elevation.calls(), c.calls);
    const std::vector<FakeAppPlatform::Alert> updateAlert = {
        {"Update the installed agent?",
         "Any active remote session will disconnect. Your saved connection will still work.",
         {"Update", "Cancel"}}};
    EXPECT_EQ(app.alerts, c.update ? updateAlert : std::vector<FakeAppPlatform::Alert>{});
    const int shown = snapshots;
    // Goes back to the code step for the next case. The step may be that one already, so the test
    // waits for a new report and not for the step.
    model->backToCode();
    runUntil(io, [&] { return snapshots > shown; });
  }
}

TEST_F(AgentModelTest, TheAccessibilityWatcherChecksAFixedNumberOfTimes) {
  makeModel();
  model->start();
  ASSERT_TRUE(reaches(step::EnterCode{}));
  // Starting may look at the permission as well, so the checks are counted from here.
  const int atStart = app.accessibilityChecks;
  model->askForControl();
  runUntil(io, [&] { return app.accessibilityChecks - atStart == 3; });
  // Runs on after the third check, so a fourth would have had time to come.
  runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(app.accessibilityPrompts, 1);
  EXPECT_EQ(app.accessibilityChecks - atStart, 3);  // then it gave up
  EXPECT_FALSE(last.canControl);
  model->askForControl();
  // Asking again starts a new round after the first one gave up. Its first check, the fourth in
  // all, still finds no permission.
  runUntil(io, [&] { return app.accessibilityChecks - atStart == 4; });
  // Granted between two checks, so the fifth finds it and the snapshot changes, without the person
  // asking a third time.
  app.trusted = true;
  runUntil(io, [&] { return last.canControl; });
  EXPECT_EQ(app.accessibilityChecks - atStart, 5);
}

}  // namespace
