// Three relay instances sharing one real redis-server, as a deployment behind a load balancer
// runs them: invites, guess counts, claims, Redis going away, and draining.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <mutex>
#include <thread>

#include <sys/stat.h>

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

// One relay instance on its own thread, its log lines kept.
class Instance {
 public:
  Instance(const std::string& redisUrl, const std::string& id) {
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
    relay_ = std::make_unique<RelayServer>(io_, options);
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
    // Each instance tells the others where it is as it starts; a split session needs that.
    ASSERT_TRUE(waitForInstances(redis.url(), {"a", "b", "c"}));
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

  asio::io_context io;
  RedisServer redis;
  std::vector<std::unique_ptr<Instance>> instances;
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
  EXPECT_EQ(refusalOf([&]() -> asio::awaitable<void> {
              co_await ShareRelay::createInvite(at(0).site, kToken, "Helper", std::nullopt);
            }),
            "The relay can't take this request right now. Try again in a moment.");
  EXPECT_EQ(refusalOf([&]() -> asio::awaitable<void> {
              co_await ShareRelay::connectAgent(at(2).site, "code=123456789", "PC", "1");
            }),
            ShareRelay::siteHostName(at(2).site) + " refused the connection (503).");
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
