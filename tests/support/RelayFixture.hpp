#pragma once

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "ClusterPresence.hpp"
#include "RedisServer.hpp"
#include "RelayServer.hpp"
#include "RoundRobinProxy.hpp"
#include "Tasks.hpp"
#include "relay/RelayLink.hpp"
#include "relay/ShareInvite.hpp"
#include "relay/ShareRelay.hpp"
#include "unattended/InstalledAgentConfig.hpp"

// The development relay on a free loopback port, on its own thread, with one signed-in
// viewer account; the test's links run on `io` in the test's thread. With
// QUILLMARCH_RELAY_STORE=redis in the environment the relay keeps its shared state in a
// redis-server of the fixture's own, as one instance of several would. With
// QUILLMARCH_RELAY_STORE=cluster there are three instances on that Redis, joined by their
// internal listeners, behind a round-robin TCP proxy whose address is `site`: each connection
// of the test reaches the next instance, so the two sides of a pairing are split across
// instances as behind a deployment's load balancer.
class RelayFixture : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "device-token-of-helper";
  static constexpr const char* kOtherToken = "device-token-of-someone-else";

  // A tap, when given, sees every frame passed between partners (of the first instance only:
  // a frame crossing two instances would pass two taps).
  void startRelay(RelayServerOptions options = {},
                  std::shared_ptr<RelayServer::FrameTap> tap = nullptr) {
    options.accounts = {{kToken, "Helper", "helper@example.com", "google"},
                        {kOtherToken, "Other", "other@example.com", "microsoft"}};
    // A test may start the relay again after TearDown: the earlier one goes first.
    relays_.clear();
    proxy_.reset();
    redis_.reset();
    const char* store = std::getenv("QUILLMARCH_RELAY_STORE");
    const std::string mode = store ? store : "";
    if (mode == "redis" || mode == "cluster") {
      redis_ = std::make_unique<RedisServer>();
      ASSERT_TRUE(redis_->running());
      options.redis = redis_->url();
    }
    std::vector<std::string> ids;
    if (mode == "cluster") {
      proxy_ = std::make_unique<RoundRobinProxy>(std::vector<std::uint16_t>{});
      options.publicSite = proxy_->site();
      options.internalAddress = "127.0.0.1";
      options.clusterSecret = "cluster-secret-of-the-tests";
      ids = {"a", "b", "c"};
    } else {
      ids = {""};
    }
    relayIo_.restart();
    std::vector<std::uint16_t> ports;
    for (const auto& id : ids) {
      options.instanceId = id;
      relays_.push_back(std::make_unique<RelayServer>(relayIo_, options));
      relays_.back()->start();
      ports.push_back(relays_.back()->port());
    }
    if (tap) relays_.front()->setFrameTap(std::move(tap));
    site = relays_.front()->site();
    thread_ = std::thread([this] { relayIo_.run(); });
    if (proxy_) {
      ASSERT_TRUE(waitForInstances(redis_->url(), ids)) << "the instances never announced";
      proxy_->setTargets(ports);
      site = proxy_->site();
    }
  }

  // Stops the relay (every instance) on its own thread, as the program that runs it would.
  void stopRelay() {
    boost::asio::post(relayIo_, [this] {
      for (auto& relay : relays_) relay->stop();
    });
  }

  // The relay's table sizes, read on its own thread.
  RelayServer::Tables relayTables() {
    std::promise<RelayServer::Tables> tables;
    boost::asio::post(relayIo_, [&] { tables.set_value(relays_.front()->tables()); });
    return tables.get_future().get();
  }

  void TearDown() override {
    relayIo_.stop();
    if (thread_.joinable()) thread_.join();
  }

  struct Pair {
    std::shared_ptr<RelayLink> agent, viewer;
    nlohmann::json agentPaired;
  };

  // An invite, the agent joining with its code and the viewer with its key, both paired.
  boost::asio::awaitable<Pair> pairThroughInvite(std::optional<std::string> purpose = {}) {
    const ShareInvite invite = co_await ShareRelay::createInvite(site, kToken, "Helper", purpose);
    Pair pair;
    pair.agent =
        co_await ShareRelay::connectAgent(site, "code=" + invite.code, "Test Computer", "1.0");
    pair.viewer = co_await ShareRelay::connectViewer(site, invite);
    for (;;) {
      pair.agentPaired = co_await pair.agent->readMessage();
      if (pair.agentPaired["type"] == "paired") break;
    }
    for (;;) {
      const auto message = co_await pair.viewer->readMessage();
      if (message["type"] == "paired") break;
    }
    co_return pair;
  }

  // Both ends secure the pair at once.
  void secure(Pair& pair) {
    auto a = spawn(io, pair.agent->secureAsAgent(nullptr));
    auto v = spawn(io, pair.viewer->secureAsViewer(std::nullopt));
    runUntil(io, [&] { return a->done && v->done; });
    a->get();
    v->get();
  }

  // An installed computer's host link: connected (`connected` is set then, so a viewer may
  // come), paired, and secured with the static key. Returns the link and the pairing message.
  boost::asio::awaitable<std::pair<std::shared_ptr<RelayLink>, nlohmann::json>> pairedHostLink(
      const InstalledAgentConfig& config, bool& connected) {
    auto link = co_await ShareRelay::connectHost(site, config.hostId, config.secret,
                                                 "Test Computer", "1.0");
    connected = true;
    nlohmann::json paired;
    do {
      paired = co_await link->readMessage();
    } while (paired["type"] != "paired");
    const auto staticKey = config.openStaticKey();
    co_await link->secureAsAgent(&staticKey);
    co_return std::make_pair(link, paired);
  }

  Pair pairSecured() {
    Pair pair;
    runTask(io, [&]() -> boost::asio::awaitable<void> { pair = co_await pairThroughInvite(); }());
    secure(pair);
    return pair;
  }

  boost::asio::io_context io;
  std::string site;

 private:
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<RoundRobinProxy> proxy_;
  boost::asio::io_context relayIo_;
  std::vector<std::unique_ptr<RelayServer>> relays_;  // all on relayIo_'s one thread
  std::thread thread_;
};
