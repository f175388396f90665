// Three relay instances sharing one real redis-server, as a deployment behind a load balancer
// runs them: invites, guess counts, claims, Redis going away, and draining.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>

#include "ClusterPresence.hpp"
#include "LinkPair.hpp"
#include "Process.hpp"
#include "RawHttp.hpp"
#include "RedisServer.hpp"
#include "RelayServer.hpp"
#include "Tasks.hpp"
#include "e2e/E2E.hpp"
#include "relay/CloseCodes.hpp"
#include "relay/RelayLink.hpp"
#include "relay/ShareInvite.hpp"
#include "relay/ShareRelay.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr const char* kToken = "device-token-of-helper";
constexpr const char* kClusterSecret = "cluster-secret-of-the-tests";

using Tune = std::function<void(RelayServerOptions&)>;

// One relay instance on its own thread, its log lines kept.
class Instance {
 public:
  Instance(const std::string& redisUrl, const std::string& id, const Tune& tune = nullptr) {
    RelayServerOptions options;
    options.accounts = {{kToken, "Helper", "helper@example.com", "google"}};
    options.redis = redisUrl;
    options.instanceId = id;
    options.internalAddress = "127.0.0.1";
    options.clusterSecret = kClusterSecret;
    options.log = [this](const std::string& line) {
      const std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
    if (tune) tune(options);
    relay_ = std::make_unique<RelayServer>(io_, options);
    // While `holding` is set, a side claimed here waits before its handshake is finished and
    // its link registered, as a slow handshake would.
    relay_->setClaimHook([this](std::string) -> asio::awaitable<void> {
      if (!holding) co_return;
      ++held;
      asio::steady_timer pause(io_);
      while (holding) {
        pause.expires_after(std::chrono::milliseconds(5));
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    });
    relay_->start();
    site = relay_->site();
    port = relay_->port();
    const std::string inside = relay_->internalListening();
    internalPort = static_cast<std::uint16_t>(std::stoi(inside.substr(inside.rfind(':') + 1)));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Instance() {
    io_.stop();
    thread_.join();
  }

  // Drains on the instance's thread; `drained` is set once it has stopped.
  void drain() {
    asio::post(io_, [this] { relay_->drain([this] { drained = true; }); });
  }

  RelayServer::Tables tables() {
    std::promise<RelayServer::Tables> answer;
    asio::post(io_, [&] { answer.set_value(relay_->tables()); });
    return answer.get_future().get();
  }

  bool logged(const std::string& start) {
    const std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.rfind(start, 0) == 0) return true;
    }
    return false;
  }

  std::string site;
  std::uint16_t port = 0, internalPort = 0;
  std::atomic<bool> drained = false;
  std::atomic<bool> holding = false;
  std::atomic<int> held = 0;  // the joins the claim hook has held

 private:
  asio::io_context io_;
  std::unique_ptr<RelayServer> relay_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class RelayCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis.running());
    for (const char* id : {"a", "b", "c"}) {
      instances.push_back(std::make_unique<Instance>(redis.url(), id));
    }
    std::string error;
    peek = std::make_unique<RedisStore>(
        RelayServerOptions{}, std::make_shared<RedisConnection>(
                                  io, *RedisConnection::parse(redis.url(), error), nullptr));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(announced(i)) << i;
  }

  // Each instance tells the others where it is as it starts; a split session needs that.
  bool announced(int i) {
    const std::string id(1, static_cast<char>('a' + i));
    const std::string address = "127.0.0.1:" + std::to_string(at(i).internalPort);
    bool known = false;
    for (int tries = 0; tries < 1000 && !known; ++tries) {
      runTask(io, [&]() -> asio::awaitable<void> {
        known = co_await peek->instanceAddress(id) == address;
      }());
      if (!known) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return known;
  }

  // Instance `i` again, under the same id, with `tune` applied to its options.
  void restart(int i, const Tune& tune) {
    auto& slot = instances[static_cast<std::size_t>(i)];
    slot.reset();
    slot =
        std::make_unique<Instance>(redis.url(), std::string(1, static_cast<char>('a' + i)), tune);
    ASSERT_TRUE(announced(i));
  }

  std::optional<std::string> hostAt(const std::string& computer) {
    std::optional<std::string> at;
    runTask(io, [&]() -> asio::awaitable<void> { at = co_await peek->hostAt(computer); }());
    return at;
  }

  Instance& at(int i) { return *instances[static_cast<std::size_t>(i)]; }

  ShareInvite inviteOn(int i) {
    ShareInvite made;
    runTask(io, [&]() -> asio::awaitable<void> {
      made = co_await ShareRelay::createInvite(at(i).site, kToken, "Helper", std::nullopt);
    }());
    return made;
  }

  using Pair = LinkPair;

  // The agent joins on `agentAt`, the viewer on `viewerAt`; both secured.
  Pair pairOn(const ShareInvite& invite, int agentAt, int viewerAt) {
    return pairAcross(io, invite, at(agentAt).site, at(viewerAt).site);
  }

  // Both links of a pair read up to "paired" and secure their session.
  void secure(Pair& pair) { secureBoth(io, pair); }

  // A sealed message each way, compared byte for byte.
  void exchange(Pair& pair, int n) { exchangeSealed(io, pair, n); }

  std::string refusalOf(std::function<asio::awaitable<void>()> attempt) {
    try {
      runTask(io, attempt());
    } catch (const ShareError& e) {
      return e.description();
    }
    return "(not refused)";
  }

  // Without Redis, an invite asked of instance `inviteAt` and an agent joining through
  // `agentAt` are refused with the relay's sentence and status.
  void expectNewWorkRefused(int inviteAt, int agentAt) {
    EXPECT_EQ(refusalOf([&]() -> asio::awaitable<void> {
                co_await ShareRelay::createInvite(at(inviteAt).site, kToken, "Helper",
                                                  std::nullopt);
              }),
              "The relay can't take this request right now. Try again in a moment.");
    EXPECT_EQ(refusalOf([&]() -> asio::awaitable<void> {
                co_await ShareRelay::connectAgent(at(agentAt).site, "code=123456789", "PC", "1");
              }),
              ShareRelay::siteHostName(at(agentAt).site) + " refused the connection (503).");
  }

  asio::io_context io;
  RedisServer redis;
  std::vector<std::unique_ptr<Instance>> instances;
  std::unique_ptr<RedisStore> peek;  // the test's own look into Redis
};

TEST_F(RelayCluster, AOneOffSessionSplitOverTwoInstancesCarriesSealedFramesBothWays) {
  for (const auto& [agentAt, viewerAt] : {std::pair{0, 1}, std::pair{2, 0}}) {
    const ShareInvite invite = inviteOn(2);
    Pair pair = pairOn(invite, agentAt, viewerAt);
    ASSERT_TRUE(pair.agent->checkCode());
    EXPECT_EQ(pair.agent->checkCode(), pair.viewer->checkCode());
    exchange(pair, agentAt + 1);
    // The session ends on both ends, with the relay's reason, when one side leaves.
    pair.agent->close();
    try {
      runTask(io, [&]() -> asio::awaitable<void> { co_await pair.viewer->readMessage(); }());
      ADD_FAILURE() << "the viewer read on";
    } catch (const ShareError& e) {
      EXPECT_EQ(e.description(), "The session ended.");
    }
  }
}

TEST_F(RelayCluster, AComputerWaitingOnOneInstanceIsReachedFromAnotherEvenAfterItsInstanceDies) {
  const E2E::PrivateKey key = E2E::newKey();
  const std::string secret = E2E::hostSecret(E2E::publicBytes(key));
  const std::string id = E2E::hostId(secret);
  const auto notice = [](RelayLink& link) -> asio::awaitable<json> {
    for (;;) {
      json m = co_await link.readMessage();
      if (m["type"] != "keepalive") co_return m;
    }
  };
  const auto reach = [&](int hostAt, int ownerAt) {
    runTask(io, [&]() -> asio::awaitable<void> {
      auto host = co_await ShareRelay::connectHost(at(hostAt).site, id, secret, "PC", "1", &key);
      EXPECT_EQ((co_await notice(*host))["type"], "waiting");
      ShareRelay::QueryItems query = {{"id", id}, {"name", "Owner"}};
      std::optional<HttpHeader> header =
          HttpHeader{"Authorization", std::string("Bearer ") + kToken};
      ShareRelay::Explanation explain;
      auto owner = co_await ShareRelay::connect(at(ownerAt).site, "/api/share/connect", query,
                                                "Quillmarch", std::move(header), explain);
      EXPECT_EQ((co_await notice(*owner))["type"], "paired");
      const json paired = co_await notice(*host);
      EXPECT_EQ(paired["type"], "paired");
      EXPECT_EQ(paired["email"], "helper@example.com");
      owner->close();
      host->close();
    }());
  };
  reach(1, 2);
  instances[1].reset();
  // The computer comes back through another instance and is reached there.
  reach(0, 2);
}

TEST_F(RelayCluster, TheInternalListenerRefusesWhoeverLacksTheClusterSecret) {
  const std::string target = "/internal/invite?id=x&side=viewer";
  EXPECT_EQ(rawHttp::upgrade(at(0).internalPort, target), 403);
  EXPECT_EQ(rawHttp::upgrade(at(0).internalPort, target, {"X-Quillmarch-Cluster: guess"}), 403);
  EXPECT_EQ(rawHttp::upgrade(at(0).internalPort, target,
                             {std::string("X-Quillmarch-Cluster: ") + kClusterSecret}),
            410);
  EXPECT_TRUE(at(0).logged("refused an internal connection without the cluster secret"));
}

TEST_F(RelayCluster, AnInstanceThatDiesEndsOnlyItsOwnSessions) {
  Pair split = pairOn(inviteOn(1), 0, 2);
  Pair onB = pairOn(inviteOn(1), 1, 1);
  instances[1].reset();
  exchange(split, 6);
  try {
    runTask(io, [&]() -> asio::awaitable<void> { co_await onB.viewer->readMessage(); }());
    ADD_FAILURE() << "a session through the dead instance read on";
  } catch (const ShareError&) {
  }
  // Invites made before survive it.
  Pair after = pairOn(inviteOn(0), 2, 0);
  exchange(after, 7);
}

TEST_F(RelayCluster, AnInviteMadeOnOneInstanceIsJoinedOnAnother) {
  const ShareInvite invite = inviteOn(2);
  Pair pair = pairOn(invite, 0, 0);
  ASSERT_TRUE(pair.agent->checkCode());
  EXPECT_EQ(pair.agent->checkCode(), pair.viewer->checkCode());
  exchange(pair, 1);
  // The invite page of any instance knows it is used.
  EXPECT_EQ(rawHttp::get(at(1).port, "/s/" + invite.id).status, 410);
}

TEST_F(RelayCluster, WrongCodesSpreadOverThreeInstancesHoldTheAddressBack) {
  const std::string wrong =
      "This code isn't valid or has expired. Ask the person helping you "
      "for a new one.";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(refusalOf([&]() -> asio::awaitable<void> {
                co_await ShareRelay::connectAgent(at(i % 3).site, "code=000000000", "PC", "1");
              }),
              wrong)
        << i;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(refusalOf([&]() -> asio::awaitable<void> {
                co_await ShareRelay::connectAgent(at(i).site, "code=000000000", "PC", "1");
              }),
              "Too many tries. Wait a minute and try again.")
        << i;
  }
}

TEST_F(RelayCluster, AHundredViewersRacingForOneInviteOverThreeInstancesClaimItOnce) {
  const ShareInvite invite = inviteOn(0);
  std::atomic<int> upgraded = 0, refused = 0, other = 0;
  std::vector<std::thread> racers;
  for (int t = 0; t < 10; ++t) {
    racers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const int status = rawHttp::upgrade(
            at((t + i) % 3).port, "/api/share/viewer?id=" + invite.id + "&key=" + invite.viewerKey);
        (status == 101 ? upgraded : status == 404 ? refused : other)++;
      }
    });
  }
  for (auto& r : racers) r.join();
  EXPECT_EQ(upgraded, 1);
  EXPECT_EQ(refused, 99);
  EXPECT_EQ(other, 0);
}

TEST_F(RelayCluster, WithRedisGoneNewWorkIsRefusedAndRunningSessionsGoOnSplitOrNot) {
  EXPECT_EQ(rawHttp::get(at(0).port, "/healthz").status, 200);
  Pair pair = pairOn(inviteOn(1), 0, 0);
  Pair split = pairOn(inviteOn(1), 1, 2);
  redis.stop();
  exchange(pair, 2);
  exchange(split, 8);
  expectNewWorkRefused(0, 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rawHttp::get(at(i).port, "/healthz").status, 503) << i;
  EXPECT_TRUE(at(0).logged("redis unreachable: "));
  EXPECT_TRUE(at(0).logged("refused a request: Redis cannot be reached"));
  exchange(pair, 3);
  exchange(split, 9);
}

TEST_F(RelayCluster, ADrainingInstanceTakesNoNewLinksAndLetsItsSessionsEnd) {
  Pair pair = pairOn(inviteOn(1), 1, 1);
  EXPECT_EQ(rawHttp::get(at(1).port, "/healthz").status, 200);
  at(1).drain();
  const ShareInvite invite = inviteOn(1);  // plain requests are still answered
  EXPECT_EQ(rawHttp::get(at(1).port, "/healthz").status, 503);
  EXPECT_EQ(refusalOf([&]() -> asio::awaitable<void> {
              co_await ShareRelay::connectAgent(at(1).site, "code=" + invite.code, "PC", "1");
            }),
            ShareRelay::siteHostName(at(1).site) + " refused the connection (503).");
  exchange(pair, 4);
  EXPECT_FALSE(at(1).drained);
  // The invite made on the draining instance is joined through another.
  Pair elsewhere = pairOn(invite, 2, 2);
  exchange(elsewhere, 5);
  pair.agent->close();
  runUntil(io, [&] { return at(1).drained.load(); });
}

TEST_F(RelayCluster, TheSecondSideOfASplitInviteWaitsForAFirstSideWhoseLinkIsNotReadyYet) {
  const ShareInvite invite = inviteOn(2);
  at(0).holding = true;
  Pair pair;
  // Named, so that the coroutines' captures outlive the tasks.
  const auto joinAgent = [&]() -> asio::awaitable<void> {
    pair.agent = co_await ShareRelay::connectAgent(at(0).site, "code=" + invite.code,
                                                   "Test Computer", "1.0");
  };
  const auto joinViewer = [&]() -> asio::awaitable<void> {
    pair.viewer = co_await ShareRelay::connectViewer(at(1).site, invite);
  };
  auto agentJoins = spawn(io, joinAgent());
  // The agent's side is claimed in Redis; its link is held before its handshake is done.
  runUntil(io, [&] { return at(0).held == 1; });
  auto viewerJoins = spawn(io, joinViewer());
  // The viewer's instance has dialled the agent's, where its link waits for the agent's.
  runUntil(io, [&] { return at(0).tables().instancesWaiting == 1; });
  at(0).holding = false;
  runUntil(io, [&] { return agentJoins->done && viewerJoins->done; });
  agentJoins->get();
  viewerJoins->get();
  secure(pair);
  ASSERT_TRUE(pair.agent->checkCode());
  EXPECT_EQ(pair.agent->checkCode(), pair.viewer->checkCode());
  exchange(pair, 11);
  const auto left = at(0).tables();
  EXPECT_EQ(left.joining, 0u);
  EXPECT_EQ(left.instancesWaiting, 0u);
}

TEST_F(RelayCluster, ASecondSideWhoseFirstSideNeverGetsReadyIsEndedCleanly) {
  struct Case {
    const char* what;
    std::chrono::milliseconds joinWait;
    // The agent's connection drops while held, so its link is never registered; otherwise it
    // is only held longer than the other instance's link may wait.
    bool drops;
  };
  // A wait far longer than the tests' deadline: the first case can only end in time if the
  // dropped side's end wakes the waiting link.
  const std::vector<Case> cases{{"dropped", std::chrono::milliseconds(600000), true},
                                {"too slow", std::chrono::milliseconds(200), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart(0, [&](RelayServerOptions& o) { o.joinWait = c.joinWait; });
    const ShareInvite invite = inviteOn(2);
    at(0).holding = true;
    int raw = -1;
    std::shared_ptr<RelayLink> agent;
    std::shared_ptr<SpawnedTask> agentJoins;
    const auto joinAgent = [&]() -> asio::awaitable<void> {
      agent = co_await ShareRelay::connectAgent(at(0).site, "code=" + invite.code, "PC", "1");
    };
    if (c.drops) {
      raw = rawHttp::open(at(0).port);
      ASSERT_GE(raw, 0);
      const std::string request = "GET /api/share/agent?code=" + invite.code +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                  "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
      ASSERT_EQ(::send(raw, request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
    } else {
      agentJoins = spawn(io, joinAgent());
    }
    runUntil(io, [&] { return at(0).held == 1; });
    // The viewer's link hears "waiting" once it is joined with the agent's instance, or is
    // closed when that cannot be.
    std::string viewerEnd;
    const auto joinViewer = [&]() -> asio::awaitable<void> {
      try {
        co_await ShareRelay::connectViewer(at(1).site, invite);
        viewerEnd = "(joined)";
      } catch (const ShareError& e) {
        viewerEnd = e.description();
      }
    };
    auto viewerJoins = spawn(io, joinViewer());
    if (c.drops) {
      runUntil(io, [&] { return at(0).tables().instancesWaiting == 1; });
      // Reset, not a polite close: the handshake's answer then cannot be written.
      const linger reset{1, 0};
      ::setsockopt(raw, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(raw);
      at(0).holding = false;
    }
    runUntil(io, [&] { return viewerJoins->done; });
    viewerJoins->get();
    // Upgraded, then closed (1013, try again later) before "waiting".
    EXPECT_EQ(viewerEnd, ShareRelay::siteHostName(at(1).site) + " refused the connection (101).");
    EXPECT_TRUE(
        at(0).logged("refused an instance's link: the other side of its invite is not "
                     "here"));
    EXPECT_TRUE(
        at(1).logged("closed viewer link: the instance holding its partner could not be "
                     "reached"));
    if (!c.drops) {
      // Let go at last, the agent's link waits alone until it leaves.
      at(0).holding = false;
      runUntil(io, [&] { return agentJoins->done; });
      agentJoins->get();
      runTask(io, [&]() -> asio::awaitable<void> {
        EXPECT_EQ((co_await agent->readMessage())["type"], "waiting");
      }());
      agent->close();
    }
    runUntil(io, [&] {
      const auto left = at(0).tables();
      return left.joining == 0 && left.instancesWaiting == 0;
    });
  }
}

TEST_F(RelayCluster, AWaitingComputersEntryLivesWithItsLinkAndGoesSoonAfterItsInstanceDies) {
  // Rounds every 250 ms: an entry lasts 750 ms without one, where its link's own time-out
  // is a quarter of an hour.
  restart(1, [](RelayServerOptions& o) {
    o.presence = o.hostRefresh = std::chrono::milliseconds(250);
  });
  const E2E::PrivateKey key = E2E::newKey();
  const std::string secret = E2E::hostSecret(E2E::publicBytes(key));
  const std::string id = E2E::hostId(secret);
  std::shared_ptr<RelayLink> host;
  runTask(io, [&]() -> asio::awaitable<void> {
    host = co_await ShareRelay::connectHost(at(1).site, id, secret, "PC", "1", &key);
    EXPECT_EQ((co_await host->readMessage())["type"], "waiting");
  }());
  // Several lifetimes pass while the link waits; the entry is there whenever it is looked at.
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(hostAt(id), std::optional<std::string>("b")) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The instance dies without a word to Redis; the computer's entry follows it shortly.
  instances[1].reset();
  std::optional<std::string> after = hostAt(id);
  for (int i = 0; i < 200 && after; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = hostAt(id);
  }
  EXPECT_FALSE(after.has_value()) << *after;
}

TEST_F(RelayCluster, AHungRedisIsRefusedLikeAGoneOneAndServedAgainOnceItRuns) {
  restart(0, [](RelayServerOptions& o) { o.redisTimeout = std::chrono::milliseconds(300); });
  Pair pair = pairOn(inviteOn(0), 0, 1);
  redis.pause();
  expectNewWorkRefused(0, 0);
  EXPECT_EQ(rawHttp::get(at(0).port, "/healthz").status, 503);
  EXPECT_TRUE(at(0).logged("redis unreachable: no reply within 300 ms"));
  EXPECT_TRUE(at(0).logged("refused a request: Redis did not answer in time"));
  // Sessions running already do not need Redis.
  exchange(pair, 12);
  redis.resume();
  EXPECT_EQ(rawHttp::get(at(0).port, "/healthz").status, 200);
  Pair after = pairOn(inviteOn(0), 0, 2);
  exchange(after, 13);
}

TEST(RelayProgramOnRedis, RefusesTlsRedisAndAClusterSecretOthersCouldRead) {
  EXPECT_EQ(runToEnd({QUILLMARCH_RELAY, "--redis", "rediss://cache:6379"}).second, 2);
  char folder[] = "/tmp/quillmarch-secret-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  const std::filesystem::path secret = std::filesystem::path(folder) / "cluster-secret";
  std::ofstream(secret) << "a-secret-long-enough-for-the-cluster\n";
  ::chmod(secret.c_str(), 0644);
  EXPECT_EQ(runToEnd({QUILLMARCH_RELAY, "--cluster-secret-file", secret.string()}).second, 2);
  // Readable by its owner only, the same file is taken (the relay then runs until stopped).
  ::chmod(secret.c_str(), 0600);
  Process relay(
      {QUILLMARCH_RELAY, "--cluster-secret-file", secret.string(), "--listen", "127.0.0.1:0"});
  EXPECT_EQ(relay.line().rfind("listening on 127.0.0.1:", 0), 0u);
  relay.stop();
  std::filesystem::remove_all(folder);
}

}  // namespace
