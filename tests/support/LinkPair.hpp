#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "Tasks.hpp"
#include "relay/RelayLink.hpp"
#include "relay/ShareInvite.hpp"
#include "relay/ShareRelay.hpp"

// The agent's and the viewer's links of one invite, each through the relay instance of its
// own site (the same one, or two that join them), both secured; on `io`, run by the caller.
struct LinkPair {
  std::shared_ptr<RelayLink> agent, viewer;
};

// Both links of a pair read up to "paired" and secure their session.
inline void secureBoth(boost::asio::io_context& io, LinkPair& pair) {
  runTask(io, [&]() -> boost::asio::awaitable<void> {
    for (auto* link : {&pair.agent, &pair.viewer}) {
      nlohmann::json message;
      do {
        message = co_await (*link)->readMessage();
      } while (message["type"] != "paired");
    }
  }());
  auto a = spawn(io, pair.agent->secureAsAgent(nullptr));
  auto v = spawn(io, pair.viewer->secureAsViewer(std::nullopt));
  runUntil(io, [&] { return a->done && v->done; });
  a->get();
  v->get();
}

inline LinkPair pairAcross(boost::asio::io_context& io, const ShareInvite& invite,
                           const std::string& agentSite, const std::string& viewerSite) {
  LinkPair pair;
  runTask(io, [&]() -> boost::asio::awaitable<void> {
    pair.agent =
        co_await ShareRelay::connectAgent(agentSite, "code=" + invite.code, "Test Computer", "1.0");
    pair.viewer = co_await ShareRelay::connectViewer(viewerSite, invite);
  }());
  secureBoth(io, pair);
  return pair;
}

// A sealed message each way and a burst of data, all compared byte for byte; `n` varies them.
inline void exchangeSealed(boost::asio::io_context& io, LinkPair& pair, int n) {
  runTask(io, [&]() -> boost::asio::awaitable<void> {
    const nlohmann::json there = {{"type", "hello"}, {"n", n}},
                         back = {{"type", "reply"}, {"n", n}};
    co_await pair.agent->send(there);
    EXPECT_EQ(co_await pair.viewer->readMessage(), there);
    co_await pair.viewer->send(back);
    EXPECT_EQ(co_await pair.agent->readMessage(), back);
    std::vector<std::uint8_t> data(300000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * n);
    co_await pair.viewer->sendData(data);
    std::vector<std::uint8_t> got;
    while (got.size() < data.size()) {
      auto piece = co_await pair.agent->receiveData();
      CO_ASSERT_TRUE(piece.has_value());
      got.insert(got.end(), piece->begin(), piece->end());
    }
    EXPECT_EQ(got, data);
  }());
}
