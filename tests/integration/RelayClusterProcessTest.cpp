// Three relay instances as processes of the built program on one redis-server, as a deployment
// runs them, with the real agent, daemon and viewer programs on a private Xvfb: a one-off
// session split across two instances that outlives Redis, and an installed computer whose
// instance is killed and which comes back through another by its own back-off.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "ClusterPresence.hpp"
#include "ConsoleLogin.hpp"
#include "LinkPair.hpp"
#include "Process.hpp"
#include "ProgramRun.hpp"
#include "RawHttp.hpp"
#include "RedisServer.hpp"
#include "RelayBridge.hpp"
#include "RoundRobinProxy.hpp"
#include "ScopedEnvironment.hpp"
#include "Tasks.hpp"
#include "TestFiles.hpp"
#include "VncClient.hpp"
#include "XServer.hpp"
#include "installer/MacInstaller.hpp"
#include "relay/RelayLink.hpp"
#include "relay/ShareInvite.hpp"
#include "relay/ShareRelay.hpp"
#include "unattended/InstalledAgentFiles.hpp"
#include "unattended/Unattended.hpp"

// Xlib last: its macros break the headers above.
#include "AgentQuestion.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "helper-token";
constexpr const char* kPassword = "correct horse battery";
constexpr const char* kNotNow =
    "The relay can't take this request right now. Try again in a moment.";

// One relay instance as a process; its log lines (standard output) are read on a thread of
// their own, so that its pipe never fills. Stopped at once (SIGINT) when this goes.
class RelayProcess {
 public:
  explicit RelayProcess(std::vector<std::string> args) : process_(std::move(args)) {
    const std::string first = process_.line();
    constexpr std::string_view kListening = "listening on 127.0.0.1:";
    if (first.rfind(kListening, 0) == 0) port = std::stoi(first.substr(kListening.size()));
    reader_ = std::thread([this] {
      for (std::string line; !(line = process_.line()).empty();) {
        const std::lock_guard lock(mutex_);
        lines_.push_back(line);
      }
    });
  }
  ~RelayProcess() {
    end(SIGINT);
    reader_.join();
  }

  // Ends the process with `signal` and waits for it.
  void end(int signal) {
    if (process_.pid <= 0) return;
    ::kill(process_.pid, signal);
    ::waitpid(process_.pid, nullptr, 0);
    process_.pid = -1;
  }

  // Whether a log line holds both texts.
  bool logged(const std::string& first, const std::string& second) {
    const std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(first) != std::string::npos && line.find(second) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  std::string site() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::uint16_t port = 0;

 private:
  Process process_;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Waits (30 s at most) until `check` holds.
bool eventually(const std::function<bool()>& check) {
  for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

// Whether the viewer's framebuffer comes to equal the X server's screen (outside the pointer's
// box) within a generous minute; `differing` tells by how much it did not.
bool showsDesktop(VncClient& vnc, Person& person, int& differing) {
  return vnc.pumpUntil(
      [&] {
        Window r = 0, c = 0;
        int px = 0, py = 0, wx = 0, wy = 0, width = 0, height = 0;
        unsigned mask = 0;
        XQueryPointer(person.display(), DefaultRootWindow(person.display()), &r, &c, &px, &py, &wx,
                      &wy, &mask);
        const auto want = vnc.expected(person.screen(width, height));
        differing = mismatches(vnc.framebuffer(), want, width, px, py);
        return differing == 0;
      },
      60s);
}

// Fills rectangles of the root window, so that the desktop is a known picture.
void paint(Person& person, const std::vector<std::pair<unsigned long, int>>& colourAtX) {
  ::Display* d = person.display();
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  for (const auto& [colour, x] : colourAtX) {
    XSetForeground(d, gc, colour);
    XFillRectangle(d, DefaultRootWindow(d), gc, x, 300, 120, 250);
  }
  XFreeGC(d, gc);
  XSync(d, False);
}

class RelayClusterProcess : public ::testing::Test {
 protected:
  fs::path dir = fs::path(::testing::TempDir()) / ("qm-cluster-" + std::to_string(::getpid()));
  RedisServer redis;
  std::vector<std::unique_ptr<RelayProcess>> relays;  // a, b and c
  std::unique_ptr<XServer> x;
  std::unique_ptr<Person> person;
  std::vector<std::unique_ptr<ScopedEnvironment>> environment;
  asio::io_context io;  // the test's own ends of links

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
    ASSERT_TRUE(redis.running());
    std::ofstream(dir / "accounts.json")
        << R"({"accounts": [{"token": ")" << kToken
        << R"(", "name": "Helen Helper", "email": "helen@example.com", "provider": "google"}]})";
    const fs::path secret = dir / "cluster-secret";
    std::ofstream(secret) << "a-secret-the-three-instances-share\n";
    ::chmod(secret.c_str(), 0600);
    const std::vector<std::string> ids = {"a", "b", "c"};
    for (const auto& id : ids) {
      relays.push_back(std::make_unique<RelayProcess>(std::vector<std::string>{
          QUILLMARCH_RELAY, "--listen", "127.0.0.1:0", "--accounts",
          (dir / "accounts.json").string(), "--redis", redis.url(), "--instance-id", id,
          "--internal-listen", "127.0.0.1:" + std::to_string(RedisServer::freePort()),
          "--cluster-secret-file", secret.string()}));
      ASSERT_NE(relays.back()->port, 0) << "relay " << id << " did not start";
    }
    for (std::size_t i = 0; i < relays.size(); ++i) {
      ASSERT_TRUE(eventually([&] { return health(i) == 200; })) << "relay " << ids[i];
    }
    ASSERT_TRUE(waitForInstances(redis.url(), ids));

    x = std::make_unique<XServer>(XServer::Kind::xvfb, "1280x800");
    ASSERT_FALSE(x->name().empty()) << "Xvfb did not start";
    person = std::make_unique<Person>(x->name());
    ASSERT_TRUE(person->ok());
    paint(*person, {{0x2060a0, 40}, {0xe0c040, 180}, {0x40a060, 320}});
    environment = programEnvironment(x->name(), kToken, dir / "home");
  }
  void TearDown() override {
    relays.clear();
    fs::remove_all(dir);
  }

  int health(std::size_t i) { return rawHttp::get(relays[i]->port, "/healthz").status; }
  std::string site(std::size_t i) const { return relays[i]->site(); }
  std::string errorFile(const std::string& name) const { return (dir / (name + ".err")).string(); }

  // An invite made on `inviteAt`, its agent joining on `agentAt`, its viewer on `viewerAt`,
  // both secured; on `links`, the test's io for links beside those a bridge runs.
  LinkPair pairOn(asio::io_context& links, std::size_t inviteAt, std::size_t agentAt,
                  std::size_t viewerAt) {
    ShareInvite invite;
    runTask(links, [&]() -> asio::awaitable<void> {
      invite = co_await ShareRelay::createInvite(site(inviteAt), kToken, "Helen", std::nullopt);
    }());
    return pairAcross(links, invite, site(agentAt), site(viewerAt));
  }
};

TEST_F(RelayClusterProcess, AOneOffSessionSplitOverTwoInstancesShowsTheDesktopAndOutlivesRedis) {
  // The helper's viewer makes the invite and waits on b; the person's agent joins on a.
  ProgramRun viewer({QUILLMARCH_VIEWER, "invite", "--site", site(1)}, errorFile("invite"));
  const auto link = viewer.lineStarting("link: ", 20s);
  ASSERT_TRUE(link) << viewer.errors();
  std::unique_ptr<Process> agent;
  {
    ScopedEnvironment agentSite("QUILLMARCH_SITE", site(0));
    agent = std::make_unique<Process>(std::vector<std::string>{QUILLMARCH_AGENT, *link});
  }
  const auto check = viewer.lineStarting("security check: ", 60s);
  ASSERT_TRUE(check && !check->empty()) << viewer.errors();
  ASSERT_EQ(answerQuestion(*person, viewer, true, {"allowed", "declined"}), "allowed")
      << viewer.errors();
  EXPECT_TRUE(eventually([&] { return relays[0]->logged("paired ", "instance"); }))
      << "the session was not split";
  const auto address = viewer.lineStarting("bridge: 127.0.0.1:", 10s);
  ASSERT_TRUE(address) << viewer.errors();
  {
    VncClient vnc(std::stoi(*address), "zlib", true, 8, 4);
    ASSERT_TRUE(vnc.connected());
    ASSERT_TRUE(vnc.pumpUntil([&] { return vnc.size() == FrameSize{1280, 800}; }));
    int differing = -1;
    EXPECT_TRUE(showsDesktop(vnc, *person, differing)) << differing << " pixels differ";

    // Redis goes away: no instance takes new work, and they say so.
    redis.stop();
    for (std::size_t i = 0; i < relays.size(); ++i) {
      EXPECT_TRUE(eventually([&] { return health(i) == 503; })) << "relay " << i;
    }
    const auto refused =
        runProgram({QUILLMARCH_VIEWER, "invite", "--site", site(2)}, errorFile("refused"));
    EXPECT_EQ(refused.errors, std::string(kNotNow) + "\n");
    EXPECT_EQ(refused.status, 1);
    try {
      runTask(io, [&]() -> asio::awaitable<void> {
        co_await ShareRelay::connectAgent(site(0), "code=123456789", "PC", "1");
      }());
      ADD_FAILURE() << "an agent joined without Redis";
    } catch (const ShareError& e) {
      EXPECT_EQ(e.description(),
                "127.0.0.1:" + std::to_string(relays[0]->port) + " refused the connection (503).");
    }
    // The running session goes on across the two instances: a change of the desktop reaches
    // the viewer pixel for pixel.
    paint(*person, {{0xc03080, 600}, {0x30c0b0, 760}});
    EXPECT_TRUE(showsDesktop(vnc, *person, differing)) << differing << " pixels differ";
  }
  EXPECT_EQ(viewer.lineStarting("session ended: ", 20s), "the viewer disconnected");
  EXPECT_EQ(viewer.exitStatus(20s), 0) << viewer.errors();
}

TEST_F(RelayClusterProcess, AComputerWhoseInstanceIsKilledComesBackThroughAnotherByItself) {
  if (::getuid() != 0) GTEST_SKIP() << "skipped: the daemon runs as root, and so must this test";
  // The computer reaches the relay through a balancer that first sends it to b only.
  RoundRobinProxy balancer({relays[1]->port});
  const fs::path root = dir / "root";
  fs::create_directories(root / "var/log");
  fs::create_directories(root / "run");
  InstalledAgentConfig config =
      Unattended::newConfig(Unattended::makeVerifier(kPassword), "helen@example.com", "Helen");
  config.site = balancer.site();
  const InstalledAgentFiles files(root);
  fs::create_directories(files.resolve(InstalledAgentFiles::dataFolder));
  std::ofstream(files.resolve(InstalledAgentFiles::configPath)) << config.encoded();
  ScopedEnvironment rootSetting(MacInstaller::kRootVariable, root.string());
  // The daemon's first wait before it tries the relay again, short here.
  ScopedEnvironment retry("QUILLMARCH_DAEMON_RETRY_MS", "200");
  Process daemon({QUILLMARCH_AGENT, "--daemon"});
  Process helper({QUILLMARCH_AGENT, "--screen"});
  ASSERT_GT(daemon.pid, 0);
  ASSERT_GT(helper.pid, 0);
  putOnConsole(root, helper.pid);
  const auto log = [&] { return readFile(files.resolve("/var/log/quillmarch-agent.log")); };

  // The owner on c, retried while the computer is not at the relay or its screen not ready.
  const auto owner = [&]() -> std::shared_ptr<RelayLink> {
    std::shared_ptr<RelayLink> link;
    std::string sentence;
    for (const auto until = Clock::now() + 60s; !link && Clock::now() < until;) {
      try {
        runTask(
            io,
            [&]() -> asio::awaitable<void> {
              link = co_await Unattended::connectInstalled(site(2), kToken, config.hostId,
                                                           kPassword, "Helen Helper", "screen",
                                                           std::nullopt, std::nullopt, 20s);
            }(),
            60s);
      } catch (const ShareError& e) {
        sentence = e.description();
        std::this_thread::sleep_for(200ms);
      }
    }
    EXPECT_TRUE(link) << sentence << "\n" << log();
    return link;
  };
  // The owner's desktop through libvncclient, bridged to the link on a thread of its own;
  // `during` runs while the session is shown; with `ends`, the session must end after it.
  const auto watch = [&](std::shared_ptr<RelayLink> link, const std::function<void()>& during,
                         bool ends) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::atomic<bool> ended = false;
    asio::co_spawn(io, bridgeToLink(acceptor, link, &ended), asio::detached);
    auto work = asio::make_work_guard(io);
    io.restart();
    std::thread network([&] { io.run(); });
    {
      VncClient vnc(acceptor.local_endpoint().port(), "zlib", true, 8, 4);
      EXPECT_TRUE(vnc.connected());
      int differing = -1;
      EXPECT_TRUE(showsDesktop(vnc, *person, differing)) << differing << " pixels differ";
      during();
      if (ends) {
        vnc.pumpUntil([&] { return ended.load(); }, 30s);
        EXPECT_TRUE(ended) << "the owner's session through the killed instance went on";
      }
    }
    asio::post(io, [&] {
      link->close();
      acceptor.close();
    });
    work.reset();
    network.join();
  };

  auto first = owner();
  ASSERT_TRUE(first);
  asio::io_context links;
  LinkPair split = pairOn(links, 1, 0, 2);
  // b dies: the owner's session through it ends, the one joined between a and c goes on, and
  // the balancer passes the computer's next try to an instance that answers.
  watch(
      first,
      [&] {
        balancer.setTargets({relays[0]->port, relays[1]->port, relays[2]->port});
        relays[1]->end(SIGKILL);
        exchangeSealed(links, split, 3);
      },
      true);
  exchangeSealed(links, split, 4);

  // The computer is back at the relay through a or c, found from c.
  auto second = owner();
  ASSERT_TRUE(second);
  watch(
      second, [] {}, false);
}

}  // namespace
