// The service daemon in this process, on the test's io_context, against the development relay
// and the viewer's own unattended client; its screen helpers are connections the test makes
// to its local socket (the test runs the daemon's own executable, so they pass the peer
// check), from this process or from forked copies of it running as other users. The console's
// login session exists only on the daemon's side: logind's state files in a folder of the
// test's own, and the control groups the daemon reads for a process. Time-outs are shortened.

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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
#include "platform/linux/LoginSession.hpp"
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

// A one-byte message with room for one descriptor, for handing a connection between processes.
struct DescriptorMessage {
  char space[CMSG_SPACE(sizeof(int))] = {};
  char byte = 0;
  iovec part{&byte, 1};
  msghdr header{};
  DescriptorMessage() {
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = space;
    header.msg_controllen = sizeof space;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

class DaemonTest : public RelayFixture {
 protected:
  fs::path dir = fs::path(::testing::TempDir()) / ("qm-daemon-" + std::to_string(::getpid()));
  InstalledAgentConfig config =
      Unattended::newConfig(Unattended::makeVerifier(kPassword), "helper@example.com", "Helper");
  std::vector<std::string> logged;
  std::optional<int> exitedWith;
  int removals = 0;
  std::shared_ptr<Daemon> daemon;
  // logind's state as the daemon reads it, and the control groups it finds for a process (a
  // process not listed is in none of a login's).
  fs::path loginState = dir / "run/systemd";
  std::map<long, std::string> controlGroups;

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    // This test process, as root, is the console's session "c1" unless a test says otherwise.
    setConsole("c1", 0);
    controlGroups[::getpid()] = "0::/user.slice/user-0.slice/session-c1.scope\n";
  }

  // Session `session` of user `uid` is the one in front of the screen.
  void setConsole(const std::string& session, uid_t uid) {
    writeState("seats/seat0", "ACTIVE=" + session + "\nACTIVE_UID=" + std::to_string(uid) + "\n");
    writeState("sessions/" + session,
               "UID=" + std::to_string(uid) + "\nSEAT=seat0\nTYPE=x11\nCLASS=user\n");
  }
  void writeState(const std::string& file, const std::string& text) {
    fs::create_directories((loginState / file).parent_path());
    std::ofstream(loginState / file) << text;
  }
  void TearDown() override {
    endCopies();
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
                      .loginState = loginState,
                      .controlGroupsOf =
                          [this](long pid) {
                            const auto it = controlGroups.find(pid);
                            return it == controlGroups.end() ? std::string("0::/\n") : it->second;
                          },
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
    t.loginWindowCheck = std::chrono::milliseconds(50);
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
    }());
    sayHello(*socket, console, before);
    return socket;
  }

  void sayHello(LocalSocket& socket, bool console, std::size_t before) {
    runTask(io, socket.send(json{{"type", "hello"}, {"console", console}}));
    // Accepted, checked and followed (the hello read) before the test goes on.
    runUntil(io, [&] { return daemon->providerCount() > before; });
    auto settle = [&]() -> asio::awaitable<void> {
      co_await async::sleepFor(std::chrono::milliseconds(50));
    };
    runTask(io, settle());
  }

  // A copy of this program (fork without exec: the very executable, as a copy with LD_PRELOAD
  // code of its own would be) that connects as user `uid`, hands its connection to the test
  // and stays alive until the test ends. The daemon finds it in the control groups `groups`.
  // Its hello says it is on the console.
  struct Copy {
    pid_t pid = -1;
    int hold = -1;  // closing it lets the copy end
  };
  std::vector<Copy> copies;

  std::pair<std::shared_ptr<LocalSocket>, pid_t> helperAs(uid_t uid, const std::string& groups) {
    int pass[2], hold[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pass) != 0 || ::pipe(hold) != 0) return {};
    const auto address = LocalSocket::address((dir / "agent.sock").string());
    const pid_t child = ::fork();
    if (child == 0) {
      // Only the two ends it uses: a copy holding the test's other descriptors (another copy's
      // pipe, a helper's connection) would keep them open after the test closed them.
      const unsigned low = static_cast<unsigned>(std::min(pass[1], hold[0]));
      const unsigned high = static_cast<unsigned>(std::max(pass[1], hold[0]));
      ::close_range(3, low - 1, 0);
      ::close_range(low + 1, high - 1, 0);
      ::close_range(high + 1, ~0U, 0);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      // Like any process its user starts (changing user made this one undumpable).
      ::prctl(PR_SET_DUMPABLE, 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, address.data(), address.size()) != 0) ::_exit(2);
      DescriptorMessage message;
      cmsghdr* header = CMSG_FIRSTHDR(&message.header);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
      if (::sendmsg(pass[1], &message.header, 0) != 1) ::_exit(3);
      (void)::read(hold[0], &message.byte, 1);
      ::_exit(0);
    }
    ::close(pass[1]);
    ::close(hold[0]);
    copies.push_back({child, hold[1]});
    controlGroups[child] = groups;
    pollfd waiting{pass[0], POLLIN, 0};
    int fd = -1;
    if (child > 0 && ::poll(&waiting, 1, 20000) == 1) {
      DescriptorMessage message;
      if (::recvmsg(pass[0], &message.header, 0) == 1 && CMSG_FIRSTHDR(&message.header))
        std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&message.header)), sizeof fd);
    }
    ::close(pass[0]);
    if (fd < 0) return {nullptr, child};
    LocalSocket::Socket connected(io);
    connected.assign(asio::local::stream_protocol(), fd);
    auto socket = std::make_shared<LocalSocket>(std::move(connected));
    sayHello(*socket, true, daemon->providerCount());
    return {socket, child};
  }

  void endCopies() {
    for (const Copy& copy : copies) {
      ::close(copy.hold);
      if (copy.pid <= 0) continue;
      // It ends by itself once the pipe closes; should it be stuck anywhere else, it still ends.
      ::kill(copy.pid, SIGKILL);
      ::waitpid(copy.pid, nullptr, 0);
    }
    copies.clear();
  }

  // The owner's viewer, admitted and served by `helper`, which takes the session it is
  // offered. The secured link, or none when the offer went elsewhere.
  std::shared_ptr<RelayLink> servedBy(LocalSocket& helper) {
    Viewer v;
    auto connecting = viewerTask(v, kPassword);
    const auto offer = readLine(helper);
    if (!offer || json::parse(*offer)["type"] != "session") return nullptr;
    runTask(io, helper.write(bytesOf("{\"type\":\"ready\"}\n")));
    runUntil(io, [&] { return connecting->done; });
    return v.link;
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
  const std::string failure = ShareRelay::siteHostName(site) + ": ";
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

TEST_F(DaemonTest, OnlyAHelperOfTheConsolesUserInTheConsolesSessionGetsTheOwnersSession) {
  if (::getuid() != 0) GTEST_SKIP() << "skipped: helpers of other users need setuid, so root";
  // User 1000 is in front of the screen in session c2; the same user is also logged in as c7
  // (over ssh, say), and nobody (65534) has a session c9 of its own.
  setConsole("c2", 1000);
  writeState("sessions/c7", "UID=1000\nCLASS=user\n");
  writeState("sessions/c9", "UID=65534\nCLASS=user\n");
  writeState("users/1000", "DISPLAY=c2\n");
  writeState("users/65534", "DISPLAY=c9\n");
  startDaemon();

  const auto [right, rightPid] =
      helperAs(1000, "0::/user.slice/user-1000.slice/session-c2.scope\n");
  ASSERT_TRUE(right);
  // Every one of these connects later than the right one and says it is on the console.
  const struct Wrong {
    const char* what;
    uid_t uid;
    const char* groups;
  } wrongs[] = {
      {"another user in its own session", 65534,
       "0::/user.slice/user-65534.slice/session-c9.scope\n"},
      {"another user's service manager", 65534,
       "0::/user.slice/user-65534.slice/user@65534.service/app.slice/screen.service\n"},
      {"another user inside the console's session (su)", 65534,
       "0::/user.slice/user-1000.slice/session-c2.scope\n"},
      {"another user under the console user's service manager", 65534,
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/screen.service\n"},
      {"the console's user in another session", 1000,
       "0::/user.slice/user-1000.slice/session-c7.scope\n"},
      {"the console's user in a group merely named like the session", 1000,
       "0::/system.slice/box.service/user.slice/user-1000.slice/session-c2.scope\n"},
      {"the console's user outside any login", 1000, "0::/system.slice/cron.service\n"},
  };
  std::vector<std::shared_ptr<LocalSocket>> wrongHelpers;
  for (const Wrong& w : wrongs) {
    auto [socket, pid] = helperAs(w.uid, w.groups);
    ASSERT_TRUE(socket) << w.what;
    wrongHelpers.push_back(socket);
  }

  const auto link = servedBy(*right);
  ASSERT_TRUE(link) << "the owner's session went to another helper";
  EXPECT_EQ(daemon->providerCount(), std::size(wrongs)) << "one helper taken, the right one";
  EXPECT_TRUE(loggedLine("screen helper: user 1000, process " + std::to_string(rightPid) +
                         ", login session c2"));
  link->close();
  runUntil(io, [&] { return loggedLine("session ended"); });

  // With only the wrong ones left, the owner hears that the screen is unavailable.
  const Viewer again = viewer(kPassword);
  EXPECT_FALSE(again.link);
  EXPECT_EQ(again.sentence, kScreenUnavailable);
  EXPECT_EQ(daemon->providerCount(), std::size(wrongs));

  // A helper run by the console user's service manager, as installed, stands for the user's
  // display session and is served.
  const auto [unit, unitPid] = helperAs(
      1000,
      "0::/user.slice/user-1000.slice/user@1000.service/app.slice/net.quillmarch.agent.screen.service\n");
  ASSERT_TRUE(unit);
  const auto unitLink = servedBy(*unit);
  EXPECT_TRUE(unitLink);
  if (unitLink) unitLink->close();
}

TEST_F(DaemonTest, TheLoginWindowsHelperServesWhileTheWindowIsOnScreenAndHandsOver) {
  if (::getuid() != 0) GTEST_SKIP() << "skipped: helpers of other users need setuid, so root";
  // The display manager's login window runs as a user of its own (Debian-gdm), in a session of
  // class "greeter" on Wayland; its service manager starts the screen helper as for anyone.
  const uid_t window = 108, person = 1000;
  const auto asUnit = [](uid_t uid) {
    const std::string id = std::to_string(uid);
    return "0::/user.slice/user-" + id + ".slice/user@" + id +
           ".service/app.slice/net.quillmarch.agent.screen.service\n";
  };
  const auto show = [&](const std::string& session, uid_t uid, const char* kind) {
    const std::string id = std::to_string(uid);
    writeState("seats/seat0", "ACTIVE=" + session + "\nACTIVE_UID=" + id + "\n");
    writeState("sessions/" + session,
               "UID=" + id + "\nSEAT=seat0\nTYPE=wayland\nCLASS=" + kind + "\n");
    writeState("users/" + id, "DISPLAY=" + session + "\n");
  };
  const auto logOut = [&](const std::string& session, uid_t uid) {
    fs::remove(loginState / "sessions" / session);
    fs::remove(loginState / "users" / std::to_string(uid));
  };
  const auto sessionEnds = [&](RelayLink& link, LocalSocket& helper) {
    std::optional<ByteBuffer> data;
    runTask(io, [&]() -> asio::awaitable<void> { data = co_await link.receiveData(); }());
    EXPECT_FALSE(data) << "the viewer's session ended";
    std::optional<std::vector<std::uint8_t>> rest;
    runTask(io, [&]() -> asio::awaitable<void> { rest = co_await helper.readChunk(); }());
    EXPECT_FALSE(rest) << "the helper's connection ended";
  };

  // The owner's next session, served by `helper` (process `pid` of `uid`) in `session`.
  const auto servedFrom = [&](LocalSocket& helper, pid_t pid, uid_t uid,
                              const std::string& session) {
    auto link = servedBy(helper);
    EXPECT_TRUE(link) << "the owner's session went to another helper";
    EXPECT_TRUE(loggedLine("screen helper: user " + std::to_string(uid) + ", process " +
                           std::to_string(pid) + ", login session " + session));
    return link;
  };

  // Nobody is logged in: the login window is on the screen.
  show("c1", window, "greeter");
  Daemon::Timing timing = shortTiming();
  startDaemon(timing);
  const auto [atWindow, atWindowPid] = helperAs(window, asUnit(window));
  ASSERT_TRUE(atWindow);
  // Other users' helpers, connected later and saying they are on the console, get nothing.
  std::vector<std::shared_ptr<LocalSocket>> others;
  for (const auto& [uid, groups] : std::vector<std::pair<uid_t, std::string>>{
           {65534, asUnit(65534)},
           {65534, asUnit(window)},
           {person, "0::/user.slice/user-108.slice/session-c1.scope\n"},
           {65534, "0::/user.slice/user-108.slice/session-c1.scope\n"}}) {
    others.push_back(helperAs(uid, groups).first);
    ASSERT_TRUE(others.back()) << groups;
  }
  const auto atLoginWindow = servedFrom(*atWindow, atWindowPid, window, "c1");
  ASSERT_TRUE(atLoginWindow);
  // While the window stays, so does the session.
  runTask(io, async::sleepFor(6 * timing.loginWindowCheck));
  runTask(io, atLoginWindow->sendData(bytesOf("password")));
  std::vector<std::uint8_t> typed;
  runTask(io, [&]() -> asio::awaitable<void> { typed = co_await atWindow->read(8); }());
  EXPECT_EQ(std::string(typed.begin(), typed.end()), "password");

  // The person logs in: their Wayland session takes the screen and the window closes. The
  // window's session ends at once, whether or not its helper has been stopped yet.
  show("c2", person, "user");
  logOut("c1", window);
  sessionEnds(*atLoginWindow, *atWindow);
  runUntil(io, [&] { return loggedLine("the login window left the screen: its session ends"); });

  // The person's own helper takes the next session; one of the window's that is still around
  // (connected later still) does not.
  const auto [own, ownPid] = helperAs(person, asUnit(person));
  ASSERT_TRUE(own);
  const auto lateWindow = helperAs(window, asUnit(window)).first;
  ASSERT_TRUE(lateWindow);
  const auto inSession = servedFrom(*own, ownPid, person, "c2");
  ASSERT_TRUE(inSession);
  inSession->close();
  sessionEnds(*inSession, *own);

  // The person logs out: a new login window comes up, and its helper serves again.
  logOut("c2", person);
  show("c3", window, "greeter");
  const auto [newWindow, newWindowPid] = helperAs(window, asUnit(window));
  ASSERT_TRUE(newWindow);
  const auto atNewWindow = servedFrom(*newWindow, newWindowPid, window, "c3");
  ASSERT_TRUE(atNewWindow);
  atNewWindow->close();
  EXPECT_EQ(daemon->providerCount(), others.size() + 1) << "the others and the late window's";
}

TEST_F(DaemonTest, DeadAndSilentHelpersAreDroppedAndTheOwnerReachesALiveOne) {
  Daemon::Timing timing = shortTiming();
  timing.helloTimeout = std::chrono::milliseconds(300);
  startDaemon(timing);
  auto live = helper(true);
  const auto descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = descriptors();

  // Helpers that say "ready" before any session was offered and leave, as a crashing one would.
  for (int i = 0; i < 50; ++i) {
    auto dead = helper(true);
    runTask(io, dead->write(bytesOf("{\"type\":\"ready\"}\n")));
    dead->close();
    runUntil(io, [&] { return daemon->providerCount() == 1; });
  }
  // Connections that never say a word.
  std::vector<std::shared_ptr<LocalSocket>> silent;
  for (int i = 0; i < 5; ++i) {
    const std::size_t count = daemon->providerCount();
    runTask(io, [&]() -> asio::awaitable<void> {
      silent.push_back(co_await LocalSocket::connect((dir / "agent.sock").string()));
    }());
    runUntil(io, [&] { return daemon->providerCount() > count; });
  }
  runUntil(io, [&] { return daemon->providerCount() == 1; });
  for (auto& s : silent) {
    std::optional<std::vector<std::uint8_t>> end;
    runTask(io, [&]() -> asio::awaitable<void> { end = co_await s->readChunk(); }());
    EXPECT_FALSE(end) << "the daemon closed the silent connection";
  }
  silent.clear();
  std::printf("after 50 dead and 5 silent helpers: %zu helper(s) kept, descriptors %ld -> %ld\n",
              daemon->providerCount(), static_cast<long>(before), static_cast<long>(descriptors()));
  EXPECT_EQ(descriptors(), before) << "every descriptor of the dropped helpers released";

  // The owner's next attempt reaches the live helper.
  const auto link = servedBy(*live);
  EXPECT_TRUE(link) << "the owner's session went to a helper that was gone";
  if (link) link->close();
}

TEST(LoginSession, TheSessionOfAProcessAndWhetherItIsOnTheConsole) {
  const fs::path runtime =
      fs::path(::testing::TempDir()) / ("qm-login-" + std::to_string(::getpid()));
  fs::remove_all(runtime);
  for (const char* folder : {"seats", "sessions", "users"})
    fs::create_directories(runtime / folder);
  std::ofstream(runtime / "seats/seat0") << "ACTIVE=3\nACTIVE_UID=1000\n";
  std::ofstream(runtime / "sessions/3") << "UID=1000\nSEAT=seat0\nTYPE=wayland\nCLASS=user\n";
  std::ofstream(runtime / "sessions/5") << "UID=1000\nSEAT=seat0\nTYPE=wayland\nCLASS=user\n";
  std::ofstream(runtime / "users/1000") << "NAME=owner\nDISPLAY=3\n";
  const struct Case {
    const char* groups;
    std::uint32_t uid;
    std::optional<std::string> session;
    bool onConsole;
  } cases[] = {
      {"0::/user.slice/user-1000.slice/session-3.scope\n", 1000, "3", true},
      {"0::/user.slice/user-1000.slice/session-5.scope\n", 1000, "5", false},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/a.service\n", 1000, "3", true},
      // A layout with systemd's tree in its named hierarchy only.
      {"1:name=systemd:/user.slice/user-1000.slice/session-3.scope\n0::/\n", 1000, "3", true},
      {"0::/user.slice/user-1000.slice/session-3.scope\n", 65534, std::nullopt, false},
      {"0::/user.slice/user-65534.slice/session-3.scope\n", 65534, "3", false},
      {"0::/user.slice/user-1000.slice/session-..%2f.scope\n", 1000, std::nullopt, false},
      {"0::/user.slice/user-1000.slice/user@1000.service/x/session-3.scope\n", 1000, "3", true},
      {"0::/machine.slice/user.slice/user-1000.slice/session-3.scope\n", 1000, std::nullopt, false},
      {"7:memory:/user.slice/user-1000.slice/session-3.scope\n", 1000, std::nullopt, false},
      {"", 1000, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    const auto session = loginSession::ofProcess(c.groups, c.uid, runtime);
    EXPECT_EQ(session, c.session);
    EXPECT_EQ(session && loginSession::isOnConsole(runtime, *session, c.uid), c.onConsole);
  }
  // The seat's active user must be the session's too.
  std::ofstream(runtime / "seats/seat0") << "ACTIVE=3\nACTIVE_UID=1001\n";
  EXPECT_FALSE(loginSession::isOnConsole(runtime, "3", 1000));
  fs::remove_all(runtime);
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

// The retry wait a test may set: whole milliseconds within bounds, anything else ignored.
TEST(DaemonRetry, TheFirstWaitFromTheEnvironmentOnlyWhenItIsAReasonableNumber) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<const char*, std::optional<milliseconds>>> cases = {
      {nullptr, std::nullopt},    {"200", milliseconds(200)},
      {"100", milliseconds(100)}, {"60000", milliseconds(60000)},
      {"99", std::nullopt},       {"60001", std::nullopt},
      {"", std::nullopt},         {"2s", std::nullopt},
      {"-500", std::nullopt},     {" 200", std::nullopt}};
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(AgentDaemon::retryDelay(text), want) << (text ? text : "(unset)");
  }
}

}  // namespace
