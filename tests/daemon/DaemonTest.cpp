// The service daemon in this process, on the test's io_context, against the development relay
// and the viewer's own unattended client; its screen helpers are connections the test makes
// to its local socket (the test runs the daemon's own executable, so they pass the peer
// check). Time-outs are shortened.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RelayFixture.hpp"
#include "Tasks.hpp"
#include "base/Errors.hpp"
#include "base/Timers.hpp"
#include "daemon/AgentDaemon.hpp"
#include "daemon/LocalSocket.hpp"
#include "unattended/Unattended.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kScreenUnavailable =
    "This computer's screen isn't available right now. Try again in a minute; if it keeps "
    "happening, restart the computer.";
constexpr const char* kOwnerOnly =
    "This computer only accepts the Quillmarch account that set it up (Helper).";

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

class DaemonTest : public RelayFixture {
 protected:
  fs::path dir = fs::path(::testing::TempDir()) / ("qm-daemon-" + std::to_string(::getpid()));
  InstalledAgentConfig config =
      Unattended::newConfig(Unattended::makeVerifier(kPassword), "helper@example.com", "Helper");
  std::vector<std::string> logged;
  std::optional<int> exitedWith;
  int removals = 0;
  std::shared_ptr<Daemon> daemon;

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    daemon.reset();
    RelayFixture::TearDown();
    fs::remove_all(dir);
  }

  void startDaemon(Daemon::Timing timing = shortTiming()) {
    startRelay();
    config.site = site;
    Daemon::Deps deps{.executor = io.get_executor(),
                      .config = config,
                      .version = "1.0",
                      .log = [this](const std::string& line) { logged.push_back(line); },
                      .computerName = [] { return std::string("Test Computer"); },
                      .uninstall =
                          [this] {
                            ++removals;
                            return 3;
                          },
                      .exit = [this](int status) { exitedWith = status; },
                      .socketPath = dir / "agent.sock",
                      .timing = timing};
    daemon = Daemon::create(std::move(deps));
    daemon->listen();
    spawn(io, daemon->waitLoop());
  }

  static Daemon::Timing shortTiming() {
    Daemon::Timing t;
    t.readyTimeout = std::chrono::milliseconds(400);
    t.firstDelay = std::chrono::milliseconds(50);
    t.longestDelay = std::chrono::milliseconds(200);
    t.jitter = std::chrono::milliseconds(10);
    t.uninstallPause = std::chrono::milliseconds(10);
    return t;
  }

  bool loggedLine(const std::string& line) const {
    return std::find(logged.begin(), logged.end(), line) != logged.end();
  }

  // A screen helper as the daemon sees one: connected, and saying whether it is on the console.
  std::shared_ptr<LocalSocket> helper(bool console) {
    std::shared_ptr<LocalSocket> socket;
    const std::size_t before = daemon->providerCount();
    runTask(io, [&]() -> asio::awaitable<void> {
      socket = co_await LocalSocket::connect((dir / "agent.sock").string());
      const json hello = {{"type", "hello"}, {"console", console}};
      co_await socket->send(hello);
    }());
    // Accepted, checked and followed (the hello read) before the test goes on.
    runUntil(io, [&] { return daemon->providerCount() > before; });
    auto settle = [&]() -> asio::awaitable<void> {
      co_await async::sleepFor(std::chrono::milliseconds(50));
    };
    runTask(io, settle());
    return socket;
  }

  // The viewer's whole unattended connection, retried while the daemon's host link is not yet
  // at the relay. The secured link, or the sentence it failed with.
  struct Viewer {
    std::shared_ptr<RelayLink> link;
    std::string sentence;
  };
  asio::awaitable<void> connectViewer(Viewer& v, std::string password, const char* token,
                                      std::string action) {
    for (;;) {
      try {
        v.link = co_await Unattended::connectInstalled(site, token, config.hostId, password,
                                                       "Helper", action, 720, std::nullopt,
                                                       std::chrono::seconds(5));
        co_return;
      } catch (const ShareError& e) {
        v.sentence = e.description();
        if (!e.computerUnavailable()) co_return;
      }
      co_await async::sleepFor(std::chrono::milliseconds(50));
    }
  }
  Viewer viewer(const std::string& password, const char* token = kToken,
                const std::string& action = "screen") {
    Viewer v;
    runTask(io, connectViewer(v, password, token, action));
    return v;
  }

  // A viewer run alongside the test's other work; the test pumps the io_context.
  std::shared_ptr<SpawnedTask> viewerTask(Viewer& v, const std::string& password) {
    return spawn(io, connectViewer(v, password, kToken, "screen"));
  }

  std::optional<std::string> readLine(LocalSocket& socket) {
    std::optional<std::string> line;
    runTask(io, [&]() -> asio::awaitable<void> { line = co_await socket.readLine(); }());
    return line;
  }
};

TEST_F(DaemonTest, TheOwnerReachesTheHelperOnTheConsoleAndBytesFlowBothWays) {
  startDaemon();
  auto onScreen = helper(true);
  Viewer v;
  auto connecting = viewerTask(v, kPassword);

  // The helper is told who comes and with which limits, and takes the session; bytes it
  // wrote right behind "ready" are the first the viewer gets.
  const auto session = readLine(*onScreen);
  ASSERT_TRUE(session);
  EXPECT_EQ(json::parse(*session),
            (json{{"type", "session"}, {"who", "Helper"}, {"maxHeight", 720}}));
  const std::string ready = "{\"type\":\"ready\"}\nRFB 003.008\n";
  runTask(io, onScreen->write(bytesOf(ready)));
  runUntil(io, [&] { return connecting->done; });
  ASSERT_TRUE(v.link) << v.sentence;
  std::optional<ByteBuffer> first;
  runTask(io, [&]() -> asio::awaitable<void> { first = co_await v.link->receiveData(); }());
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->begin(), first->end()), "RFB 003.008\n");

  runTask(io, v.link->sendData(bytesOf("from the viewer")));
  std::vector<std::uint8_t> down;
  runTask(io, [&]() -> asio::awaitable<void> { down = co_await onScreen->read(15); }());
  EXPECT_EQ(std::string(down.begin(), down.end()), "from the viewer");
  EXPECT_TRUE(loggedLine("screen shared with helper@example.com"));

  // The viewer leaves: the helper's connection ends and the session is logged as over.
  v.link->close();
  std::optional<std::vector<std::uint8_t>> after;
  runTask(io, [&]() -> asio::awaitable<void> { after = co_await onScreen->readChunk(); }());
  EXPECT_FALSE(after);
  runUntil(io, [&] { return loggedLine("session ended"); });
}

TEST_F(DaemonTest, RefusalsComeFromTheGateOrTheScreen) {
  startDaemon();
  const struct Case {
    std::optional<bool> helperConsole;  // none: no helper at all
    const char* token;
    const char* password;
    std::string sentence;
  } cases[] = {
      {std::nullopt, kToken, kPassword, kScreenUnavailable},
      {false, kToken, kPassword, kScreenUnavailable},
      {std::nullopt, kOtherToken, kPassword, kOwnerOnly},
      {true, kToken, "wrong password", "Wrong password for this computer."},
      {true, kOtherToken, kPassword, kOwnerOnly},
  };
  std::vector<std::shared_ptr<LocalSocket>> helpers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    if (c.helperConsole) helpers.push_back(helper(*c.helperConsole));
    const Viewer v = viewer(c.password, c.token);
    EXPECT_FALSE(v.link);
    EXPECT_EQ(v.sentence, c.sentence);
    for (auto& h : helpers) h->close();
    helpers.clear();
    runUntil(io, [&] { return daemon->providerCount() == 0; });
  }
  EXPECT_TRUE(loggedLine("refused helper@example.com: Wrong password for this computer."));
}

TEST_F(DaemonTest, TheNewerOfTwoHelpersOnTheConsoleGetsTheSession) {
  startDaemon();
  auto older = helper(true);
  auto newer = helper(true);
  auto offScreen = helper(false);
  Viewer v;
  auto connecting = viewerTask(v, kPassword);
  const auto session = readLine(*newer);
  ASSERT_TRUE(session);
  EXPECT_EQ(json::parse(*session)["type"], "session");
  runTask(io, newer->write(bytesOf("{\"type\":\"ready\"}\n")));
  runUntil(io, [&] { return connecting->done; });
  EXPECT_TRUE(v.link) << v.sentence;
  EXPECT_EQ(daemon->providerCount(), 2u) << "the other two are still waiting";
  v.link->close();
}

TEST_F(DaemonTest, AHelperThatNeverAnswersIsDroppedAndTheViewerLetGo) {
  startDaemon();
  auto silent = helper(true);
  Viewer v;
  auto connecting = viewerTask(v, kPassword);
  ASSERT_TRUE(readLine(*silent));  // the session offer, never answered
  std::optional<std::vector<std::uint8_t>> after;
  runTask(io, [&]() -> asio::awaitable<void> { after = co_await silent->readChunk(); }());
  EXPECT_FALSE(after) << "the daemon closes a helper that does not take the session";
  runUntil(io, [&] { return connecting->done; });
  if (v.link) {
    std::optional<ByteBuffer> data;
    runTask(io, [&]() -> asio::awaitable<void> { data = co_await v.link->receiveData(); }());
    EXPECT_FALSE(data);
  }
  EXPECT_TRUE(loggedLine("the screen helper didn't take the session"));
  EXPECT_EQ(daemon->providerCount(), 0u);
}

TEST_F(DaemonTest, ASecondViewerGetsInWhileASessionRuns) {
  startDaemon();
  auto first = helper(true);
  Viewer v1;
  auto connecting = viewerTask(v1, kPassword);
  ASSERT_TRUE(readLine(*first));
  runTask(io, first->write(bytesOf("{\"type\":\"ready\"}\n")));
  runUntil(io, [&] { return connecting->done; });
  ASSERT_TRUE(v1.link);

  auto second = helper(true);
  const Viewer v2 = viewer(kPassword);
  EXPECT_TRUE(v2.link) << v2.sentence;
  const auto offer = readLine(*second);
  ASSERT_TRUE(offer);
  EXPECT_EQ(json::parse(*offer)["type"], "session");
  // The first session still carries bytes.
  runTask(io, v1.link->sendData(bytesOf("still here")));
  std::vector<std::uint8_t> down;
  runTask(io, [&]() -> asio::awaitable<void> { down = co_await first->read(10); }());
  EXPECT_EQ(std::string(down.begin(), down.end()), "still here");
  v1.link->close();
  if (v2.link) v2.link->close();
}

TEST_F(DaemonTest, ASilentHostLinkIsReplaced) {
  Daemon::Timing timing = shortTiming();
  timing.silence = std::chrono::milliseconds(300);
  startDaemon(timing);
  const std::string failure = ShareRelay::serviceHostName() + ": ";
  runUntil(io, [&] {
    return std::any_of(logged.begin(), logged.end(),
                       [&](const std::string& l) { return l.rfind(failure, 0) == 0; });
  });
  // A viewer still reaches the computer through the link that replaced it.
  auto h = helper(false);
  EXPECT_EQ(viewer(kPassword).sentence, kScreenUnavailable);
}

TEST_F(DaemonTest, TheOwnerRemovesUnattendedAccessRemotely) {
  startDaemon();
  // The owner is turned away while no screen helper is on the console, whatever the request.
  auto onScreen = helper(true);
  const Viewer v = viewer(kPassword, kToken, "uninstall");
  // The viewer's client accepts only an "uninstalled" that proves the computer's password.
  ASSERT_TRUE(v.link) << v.sentence;
  runUntil(io, [&] { return exitedWith.has_value(); });
  EXPECT_EQ(removals, 1);
  EXPECT_EQ(exitedWith, 3) << "the process ends with the removal's status";
  EXPECT_TRUE(loggedLine("helper@example.com removed unattended access"));
}

TEST(DaemonSite, TheConfigurationsSiteOnlyWhenItHasAScheme) {
  InstalledAgentConfig config;
  for (const auto& [site, used] : std::vector<std::pair<std::string, std::string>>{
           {"", ShareRelay::defaultSite()},
           {"relay.example.com", ShareRelay::defaultSite()},
           {"/relative", ShareRelay::defaultSite()},
           {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
           {"https://relay.example.com", "https://relay.example.com"}}) {
    config.site = site;
    EXPECT_EQ(Daemon::siteOf(config), used) << site;
  }
}

}  // namespace
