// The relay with its state in Redis: sealed throughput through one instance on Redis beside one
// in memory, pairings per second over three instances on one Redis, the time of one pairing on
// Redis beside one in memory, and Redis memory per live invite (INFO memory before and after).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <thread>

#include "RedisServer.hpp"
#include "RedisStore.hpp"
#include "RelayServer.hpp"
#include "Tasks.hpp"
#include "Transfer.hpp"
#include "e2e/E2E.hpp"
#include "relay/RelayLink.hpp"
#include "relay/ShareInvite.hpp"
#include "relay/ShareRelay.hpp"

namespace asio = boost::asio;

namespace {

constexpr const char* kToken = "token";

// A relay instance on its own thread; on Redis when `redis` is not empty.
struct Instance {
  explicit Instance(const std::string& redis, const std::string& id = "") {
    RelayServerOptions options;
    options.accounts = {{kToken, "Helper", "helper@example.com", "google"}};
    // The benchmark makes invites far faster than a person would.
    options.invitesPerMinute = 1000000;
    options.maxInvitesPerAccount = 1000000;
    if (!redis.empty()) options.redis = redis;
    options.instanceId = id;
    if (!redis.empty()) {
      options.internalAddress = "127.0.0.1";
      options.clusterSecret = "cluster-secret-of-the-bench";
    }
    relay = std::make_unique<RelayServer>(io, options);
    relay->start();
    site = relay->site();
    thread = std::thread([this] { io.run(); });
  }
  ~Instance() {
    io.stop();
    thread.join();
  }
  asio::io_context io;
  std::unique_ptr<RelayServer> relay;
  std::string site;
  std::thread thread;
};

struct Pair {
  std::shared_ptr<RelayLink> agent, viewer;
};

// An invite made on `made`, the agent joining `joined` and the viewer `viewerAt` (the same
// instance when empty), until both hear "paired".
asio::awaitable<Pair> pairThrough(std::string made, std::string joined, std::string viewerAt = "") {
  const ShareInvite invite =
      co_await ShareRelay::createInvite(made, kToken, "Helper", std::nullopt);
  Pair pair;
  pair.agent = co_await ShareRelay::connectAgent(joined, "code=" + invite.code, "Bench", "1");
  pair.viewer = co_await ShareRelay::connectViewer(viewerAt.empty() ? joined : viewerAt, invite);
  while ((co_await pair.agent->readMessage())["type"] != "paired") {
  }
  while ((co_await pair.viewer->readMessage())["type"] != "paired") {
  }
  co_return pair;
}

void sealedThroughput(benchmark::State& state, bool onRedis, bool split = false) {
  RedisServer redis;
  Instance relay(onRedis ? redis.url() : "", "a");
  std::unique_ptr<Instance> other;
  if (split) other = std::make_unique<Instance>(redis.url(), "b");
  asio::io_context io;
  Pair pair;
  // Chosen outside the coroutine: GCC 12 mishandles a conditional's temporary across co_await.
  const std::string viewerSite = split ? other->site : std::string();
  runTask(io, [&]() -> asio::awaitable<void> {
    pair = co_await pairThrough(relay.site, relay.site, viewerSite);
  }());
  auto a = spawn(io, pair.agent->secureAsAgent(nullptr));
  auto v = spawn(io, pair.viewer->secureAsViewer(std::nullopt));
  runUntil(io, [&] { return a->done && v->done; });
  transferThroughLink(state, io, *pair.viewer, [&](std::span<const std::uint8_t> bytes) {
    return pair.agent->sendData(bytes);
  });
  pair.agent->close();
  pair.viewer->close();
}

void BM_SealedThroughOneInstanceInMemory(benchmark::State& state) {
  sealedThroughput(state, false);
}
void BM_SealedThroughOneInstanceOnRedis(benchmark::State& state) { sealedThroughput(state, true); }
void BM_SealedThroughTwoInstancesSpliced(benchmark::State& state) {
  sealedThroughput(state, true, true);
}

// One pairing at a time: its whole time (invite, both joins, both hear "paired").
void pairingTime(benchmark::State& state, bool onRedis, bool split = false) {
  RedisServer redis;
  Instance relay(onRedis ? redis.url() : "", "a");
  std::unique_ptr<Instance> other;
  if (split) other = std::make_unique<Instance>(redis.url(), "b");
  asio::io_context io;
  const std::string viewerSite = split ? other->site : std::string();
  for (auto _ : state) {
    runTask(io, [&]() -> asio::awaitable<void> {
      Pair pair = co_await pairThrough(relay.site, relay.site, viewerSite);
      pair.agent->close();
      pair.viewer->close();
    }());
  }
}

void BM_PairingInMemory(benchmark::State& state) { pairingTime(state, false); }
void BM_PairingOnRedis(benchmark::State& state) { pairingTime(state, true); }
void BM_PairingSplitOverTwoInstances(benchmark::State& state) { pairingTime(state, true, true); }

// Pairings over three instances on one Redis, each invite made on one instance, its agent
// joining the next and its viewer the third (so every pairing is spliced), `state.range(0)`
// at once.
void BM_PairingsAcrossThreeInstances(benchmark::State& state) {
  RedisServer redis;
  std::vector<std::unique_ptr<Instance>> instances;
  for (const char* id : {"a", "b", "c"}) {
    instances.push_back(std::make_unique<Instance>(redis.url(), id));
  }
  asio::io_context io;
  const int parallel = static_cast<int>(state.range(0));
  std::int64_t pairings = 0;
  for (auto _ : state) {
    int done = 0;
    std::vector<std::shared_ptr<SpawnedTask>> tasks;
    for (int i = 0; i < parallel; ++i) {
      tasks.push_back(spawn(io,
                            [](std::string made, std::string joined, std::string viewerAt,
                               int& ended) -> asio::awaitable<void> {
                              Pair pair = co_await pairThrough(made, joined, viewerAt);
                              pair.agent->close();
                              pair.viewer->close();
                              ++ended;
                            }(instances[i % 3]->site, instances[(i + 1) % 3]->site,
                                           instances[(i + 2) % 3]->site, done)));
    }
    runUntil(io, [&] { return done == parallel; });
    for (const auto& t : tasks) t->get();
    pairings += parallel;
  }
  state.SetItemsProcessed(pairings);
}

long long usedMemory(asio::io_context& io, RedisConnection& redis) {
  long long used = 0;
  runTask(io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> command{"INFO", "memory"};
    const auto reply = co_await redis.command(std::move(command));
    const auto at = reply.text.find("used_memory:");
    if (at != std::string::npos) used = std::stoll(reply.text.substr(at + 12));
  }());
  return used;
}

// Redis memory per entry: INFO memory on a fresh redis-server before and after `count` calls
// of `add` (entry i), made through the store as the relay makes them.
double redisBytesPer(std::int64_t count, const RelayServerOptions& options,
                     const std::function<asio::awaitable<void>(RedisStore&, std::int64_t)>& add) {
  RedisServer server;
  asio::io_context io;
  std::string error;
  auto connection =
      std::make_shared<RedisConnection>(io, *RedisConnection::parse(server.url(), error), nullptr);
  RedisStore store(options, connection);
  const long long before = usedMemory(io, *connection);
  runTask(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::int64_t i = 0; i < count; ++i) co_await add(store, i);
      }(),
      std::chrono::seconds(600));
  return static_cast<double>(usedMemory(io, *connection) - before) / static_cast<double>(count);
}

// Redis memory per live invite, `state.range(0)` of them from a hundred accounts.
void BM_RedisMemoryPerInvite(benchmark::State& state) {
  RelayServerOptions options;
  options.invitesPerMinute = 1000000;
  options.maxInvitesPerAccount = 1000000;
  for (auto _ : state) {
    state.counters["bytes_per_invite"] =
        redisBytesPer(state.range(0), options, [](RedisStore& store, std::int64_t i) {
          return [](RedisStore& s, std::int64_t n) -> asio::awaitable<void> {
            const RelayAccount account{"token-" + std::to_string(n % 100), "Helper",
                                       "helper@example.com", "google"};
            co_await s.createInvite(account, std::nullopt, "https://relay.example.org");
          }(store, i);
        });
  }
}

// Redis memory per installed computer waiting for its viewer, `state.range(0)` of them. An
// installed computer's link proves its key, so each has its entry and its proven entry.
void BM_RedisMemoryPerComputer(benchmark::State& state) {
  for (auto _ : state) {
    state.counters["bytes_per_computer"] =
        redisBytesPer(state.range(0), RelayServerOptions{}, [](RedisStore& store, std::int64_t i) {
          // A computer ID is the digest of its secret: as long as a real one.
          return store.hostWaiting(E2E::hostId("secret-" + std::to_string(i)), "instance-07",
                                   std::chrono::seconds(15), true);
        });
  }
}

// One refresh round of an instance's waiting computers, `state.range(0)` of them, as the relay
// sends it every few seconds: one pipeline of script calls.
void BM_HostRefreshRound(benchmark::State& state) {
  RedisServer server;
  asio::io_context io;
  std::string error;
  auto connection =
      std::make_shared<RedisConnection>(io, *RedisConnection::parse(server.url(), error), nullptr);
  RedisStore store(RelayServerOptions{}, connection);
  std::vector<std::string> computers;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    computers.push_back(E2E::hostId("secret-" + std::to_string(i)));
  }
  // Installed computers prove their keys: both entries of each are kept.
  const std::vector<bool> proven(computers.size(), true);
  const auto round = [&]() -> asio::awaitable<void> {
    co_await store.refreshHosts(computers, "instance-07", std::chrono::seconds(15), proven);
  };
  runTask(io, round());  // the first round makes the entries
  for (auto _ : state) runTask(io, round());
  state.counters["computers_per_second"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_SealedThroughOneInstanceInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SealedThroughOneInstanceOnRedis)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SealedThroughTwoInstancesSpliced)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PairingInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PairingOnRedis)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PairingSplitOverTwoInstances)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PairingsAcrossThreeInstances)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RedisMemoryPerInvite)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedisMemoryPerComputer)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostRefreshRound)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
