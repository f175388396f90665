// The screen helper's model in this process against a daemon played by the test (a listener
// on a temporary socket), with a fake desktop and a one-display fake screen. Time-outs are
// shortened.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AppFakes.hpp"
#include "NullInputPlatform.hpp"
#include "Tasks.hpp"
#include "base/Timers.hpp"
#include "daemon/LocalListener.hpp"
#include "daemon/LocalSocket.hpp"
#include "daemon/ScreenAgent.hpp"
#include "rfb/RfbProtocol.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

namespace fs = std::filesystem;

// A line that isn't JSON or has another type gives no request at all, while an unusable field only
// falls back to its default. In the third case a numeric name gives "Quillmarch" and a height sent
// as text gives none.
TEST(SessionRequest, DefaultsAndBounds) {
  const struct Case {
    std::string line;
    // Empty when the line must not be taken as a session request.
    std::optional<SessionRequest> request;
  } cases[] = {
      {R"({"type":"session","who":"Helen","maxHeight":720,"viewportWidth":1440,"viewportHeight":900})",
       SessionRequest{"Helen", 720, AgentDisplay::Viewport::make(1440, 900)}},
      {R"({"type":"session"})", SessionRequest{"Quillmarch", std::nullopt, std::nullopt}},
      {R"({"type":"session","who":7,"maxHeight":"720","viewportWidth":300,"viewportHeight":900})",
       SessionRequest{"Quillmarch", std::nullopt, std::nullopt}},
      {R"({"type":"session","viewportWidth":9000,"viewportHeight":900})",
       SessionRequest{"Quillmarch", std::nullopt, std::nullopt}},
      {R"({"type":"session","viewportWidth":5000,"viewportHeight":3000})",
       SessionRequest{"Quillmarch", std::nullopt, AgentDisplay::Viewport{3840, 2160}}},
      {R"({"type":"hello"})", std::nullopt},
      {"not json", std::nullopt},
  };
  // The viewport rows show two different outcomes. Widths of 300 and 9000 drop the whole viewport
  // although the height of 900 is accepted in the first row. 5000 by 3000 is kept but cut to 3840
  // by 2160, so the sides don't keep their ratio.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = readSessionRequest(c.line);
    ASSERT_EQ(got.has_value(), c.request.has_value());
    // The assertion above has shown that both sides agree, so an empty result means an empty
    // expectation and there are no fields to compare.
    if (!got) continue;
    EXPECT_EQ(got->who, c.request->who);
    EXPECT_EQ(got->maxHeight, c.request->maxHeight);
    EXPECT_EQ(got->viewport, c.request->viewport);
  }
}

TEST(OnScreen, TheSessionsOwnAnswerElseNobodyAtTheConsole) {
  // In the first two checks the second argument alone would give the opposite result, which shows
  // that a present first answer wins. Without one, the result is the negation of the second
  // argument.
  EXPECT_TRUE(ScreenAgentModel::onScreen(true, true));
  EXPECT_FALSE(ScreenAgentModel::onScreen(false, false));
  EXPECT_TRUE(ScreenAgentModel::onScreen(std::nullopt, false));
  EXPECT_FALSE(ScreenAgentModel::onScreen(std::nullopt, true));
}

// The model and the test's daemon share one io context, which advances only inside runTask and
// runUntil. Callbacks therefore run on the test's own thread, and console and connections need no
// lock. io has to be declared before listener, which takes its executor on construction.
class ScreenAgentTest : public ::testing::Test {
 protected:
  fs::path dir = fs::path(::testing::TempDir()) / ("qm-screen-" + std::to_string(::getpid()));
  asio::io_context io;
  FakeAppPlatform app;
  OneDisplayScreen screen;
  NullInputPlatform input;
  NoDisplayModes modes;
  // Read by the model through its onScreen callback; changing it is how a test moves the session
  // on or off the console.
  bool console = true;
  // The daemon's ends in order of arrival, held here so that they stay open. A second entry means
  // that the helper has connected again.
  std::vector<std::shared_ptr<LocalSocket>> connections;
  LocalListener listener{io.get_executor()};
  std::shared_ptr<ScreenAgentModel> model;

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The daemon's side: accepting only once the test says so.
  void listen() {
    // The assertion leaves only this helper function when it fails, not the test that called it.
    ASSERT_TRUE(listener.listen((dir / "agent.sock").string(), [](const std::string&) {}));
    LocalListener::Accepted accepted = [this](std::shared_ptr<LocalSocket> s) {
      connections.push_back(std::move(s));
    };
    // The loop is only queued here. It starts once io next runs and has no end of its own in these
    // tests.
    spawn(io, listener.acceptLoop(std::move(accepted)));
  }

  void startModel() {
    ScreenAgentTiming timing;
    // Tests that wait for a new connection or a console change depend on these two intervals being
    // short; the 250 ms wait in the reconnection test is chosen to outlast two of them.
    timing.reconnect = std::chrono::milliseconds(100);
    timing.consoleCheck = std::chrono::milliseconds(100);
    // socketPath has to name the same file as listen() above, since that path is all that links
    // the two sides.
    ScreenAgentModel::Deps deps{.executor = io.get_executor(),
                                .screen = screen,
                                .input = input,
                                .modes = modes,
                                .app = app,
                                .log = [](const std::string&) {},
                                .onScreen = [this] { return console; },
                                .socketPath = dir / "agent.sock",
                                .timing = timing};
    model = ScreenAgentModel::create(std::move(deps));
    spawn(io, model->run());
  }

  json line(LocalSocket& socket) {
    std::optional<std::string> text;
    runTask(io, [&]() -> asio::awaitable<void> { text = co_await socket.readLine(); }());
    // A stream that has ended gives a JSON null, so a comparison with an expected object fails
    // with a readable message instead of an exception.
    if (!text) return json();
    return json::parse(*text);
  }
};

TEST_F(ScreenAgentTest, HelloConsoleChangesAndReconnection) {
  startModel();
  // No daemon yet: the helper keeps trying until one listens.
  auto wait = [&]() -> asio::awaitable<void> {
    // With 100 ms between attempts, 250 ms leaves time for more than one failed attempt before the
    // listener appears.
    co_await async::sleepFor(std::chrono::milliseconds(250));
  };
  runTask(io, wait());
  listen();
  runUntil(io, [&] { return connections.size() == 1; });
  EXPECT_EQ(line(*connections[0]), (json{{"type", "hello"}, {"console", true}}));
  // Nothing is sent to the helper here: its own periodic check has to notice the new value and
  // report it on the connection that is already open.
  console = false;
  EXPECT_EQ(line(*connections[0]), (json{{"type", "console"}, {"console", false}}));

  // The daemon goes away from this connection: the helper is back at once with a new hello.
  connections[0]->close();
  runUntil(io, [&] { return connections.size() == 2; });
  // The new hello carries the present value, false, not the one from the first hello.
  EXPECT_EQ(line(*connections[1]), (json{{"type", "hello"}, {"console", false}}));
}

TEST_F(ScreenAgentTest, ASessionIsTakenServedAndReplacedByANewerOne) {
  listen();
  startModel();
  runUntil(io, [&] { return connections.size() == 1; });
  // A copy of the pointer, not a reference into connections: the vector grows when the helper
  // connects again, and that may move its elements.
  auto first = connections[0];
  line(*first);  // hello
  // Without a name the default is used, and a width without a height makes no viewport. The
  // incomplete request is still accepted.
  runTask(io, first->send(json{{"type", "session"}, {"viewportWidth", 300}}));
  EXPECT_EQ(line(*first), (json{{"type", "ready"}}));
  // The RFB server speaks first on the same connection; the bar shows the default name.
  std::vector<std::uint8_t> version;
  // The version text is exactly 12 bytes, line feed included. Some of them may have arrived along
  // with the ready line; read takes such buffered bytes first.
  runTask(io, [&]() -> asio::awaitable<void> { version = co_await first->read(12); }());
  EXPECT_EQ(std::string(version.begin(), version.end()), "RFB 003.008\n");
  // The bar may appear only after the version has gone out, so it is waited for rather than
  // checked at once.
  runUntil(io, [&] { return app.barShown(); });
  EXPECT_EQ(app.barWho, "Quillmarch");
  EXPECT_TRUE(model->sessionRunning());

  // The helper offered itself again; a newer session there ends the first one first.
  runUntil(io, [&] { return connections.size() == 2; });
  auto second = connections[1];
  line(*second);
  runTask(io, second->send(json{{"type", "session"}, {"who", "Helen"}}));
  EXPECT_EQ(line(*second), (json{{"type", "ready"}}));
  std::optional<std::vector<std::uint8_t>> rest;
  // The version was the only thing left to read on the first connection, so the next chunk has to
  // be the end of the stream, which readChunk reports as an empty optional.
  runTask(io, [&]() -> asio::awaitable<void> { rest = co_await first->readChunk(); }());
  EXPECT_FALSE(rest) << "the first session's connection is closed";
  runTask(io, [&]() -> asio::awaitable<void> { version = co_await second->read(12); }());
  EXPECT_EQ(std::string(version.begin(), version.end()), "RFB 003.008\n");
  // The bar may still show the first session's name for a moment, so the wait is for the name and
  // not just for a visible bar.
  runUntil(io, [&] { return app.barWho == "Helen"; });

  // Stop on the bar ends the session and takes the bar away.
  app.barStop();
  // Stopping takes effect while io runs, so the test waits for the session's end before it looks
  // at the bar.
  runUntil(io, [&] { return !model->sessionRunning(); });
  EXPECT_FALSE(app.barShown());
}

TEST_F(ScreenAgentTest, TheDesktopsOwnStopEndsTheSessionAsTheBarDoes) {
  listen();
  startModel();
  runUntil(io, [&] { return connections.size() == 1; });
  auto daemonSide = connections[0];
  line(*daemonSide);  // hello
  runTask(io, daemonSide->send(json{{"type", "session"}, {"who", "Helen"}}));
  EXPECT_EQ(line(*daemonSide), (json{{"type", "ready"}}));
  runUntil(io, [&] { return app.barShown(); });
  // The stop comes from the screen instead of the bar, yet it has to leave the same state: no
  // session running and no bar shown.
  screen.desktopStopsSharing();
  runUntil(io, [&] { return !model->sessionRunning(); });
  EXPECT_FALSE(app.barShown());
}

TEST_F(ScreenAgentTest, ACaptureThatCannotStartRefusesTheViewer) {
  // Emptied before the model starts, so the session has nothing to capture from its first moment.
  screen.list.clear();  // no display at all
  listen();
  startModel();
  runUntil(io, [&] { return connections.size() == 1; });
  auto daemonSide = connections[0];
  line(*daemonSide);
  runTask(io, daemonSide->send(json{{"type", "session"}, {"who", "Helen"}}));
  // The request is still answered with ready. The failure reaches the viewer later, through the
  // RFB handshake, where it can be shown with a reason.
  EXPECT_EQ(line(*daemonSide), (json{{"type", "ready"}}));
  // The viewer's side of the refusal: the version, then security type 0 and a reason.
  std::vector<std::uint8_t> greeting;
  runTask(io, [&]() -> asio::awaitable<void> { greeting = co_await daemonSide->read(12); }());
  EXPECT_EQ(std::string(greeting.begin(), greeting.end()), "RFB 003.008\n");
  // Sending the same 12 bytes back selects the version the server offered; the refusal is read
  // only after that.
  runTask(io, daemonSide->write(std::vector<std::uint8_t>(greeting)));
  std::vector<std::uint8_t> refusal;
  // Five bytes: the count of security types, then the four-byte length of the reason.
  runTask(io, [&]() -> asio::awaitable<void> { refusal = co_await daemonSide->read(5); }());
  EXPECT_EQ(refusal[0], 0) << "no security types: a refusal follows";
  // The length is big-endian: bytes 0, 0, 1, 4 would give 1 * 256 + 4 = 260. Exactly that many
  // bytes are read next, so a wrong order here would leave the read waiting for bytes that never
  // come.
  const std::uint32_t length =
      (refusal[1] << 24) | (refusal[2] << 16) | (refusal[3] << 8) | refusal[4];
  std::vector<std::uint8_t> reason;
  runTask(io, [&]() -> asio::awaitable<void> { reason = co_await daemonSide->read(length); }());
  // rfind with position 0 can match only at the start, so this checks the beginning of the reason
  // and leaves the detail after the colon open.
  EXPECT_EQ(std::string(reason.begin(), reason.end())
                .rfind("This computer couldn't start screen capture: ", 0),
            0u);
  EXPECT_FALSE(app.barShown());
}

}  // namespace
