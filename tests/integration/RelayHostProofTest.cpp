// The host key proof through the development relay: only the holder of a computer's static
// key is paired with its owner once it has proved it, while hosts that never heard of the
// proof still work where it is not required.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HostBook.hpp"
#include "RelayFixture.hpp"
#include "e2e/E2E.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// A computer as the relay knows it: anyone who saw its public key has its secret and ID.
struct Computer {
  E2E::PrivateKey key = E2E::newKey();
  std::string secret = E2E::hostSecret(E2E::publicBytes(key));
  std::string id = E2E::hostId(secret);
};

class RelayHostProof : public RelayFixture {
 protected:
  // The owner's viewer asks for the computer; the link is the one the relay paired it with.
  asio::awaitable<std::shared_ptr<RelayLink>> ownerConnects(const std::string& id) {
    ShareRelay::QueryItems query = {{"id", id}, {"name", "Owner"}};
    std::optional<HttpHeader> header = HttpHeader{"Authorization", std::string("Bearer ") + kToken};
    ShareRelay::Explanation explain;
    co_return co_await ShareRelay::connect(site, "/api/share/connect", query, "Quillmarch",
                                           std::move(header), explain);
  }

  // The first message a host link hears after the relay's own: "paired" when its owner came.
  static asio::awaitable<json> nextNotice(RelayLink& link) {
    for (;;) {
      json m = co_await link.readMessage();
      if (m["type"] != "keepalive") co_return m;
    }
  }
};

TEST_F(RelayHostProof, AnImpostorIsNeverPairedWithTheOwnerWhenTheComputerProvesItsKey) {
  startRelay();
  const Computer real;
  const E2E::PrivateKey wrongKey = E2E::newKey();
  struct Case {
    const char* name;
    bool impostorFirst;
  };
  for (const Case c : {Case{"impostor first", true}, Case{"impostor after", false}}) {
    runTask(io, [&]() -> asio::awaitable<void> {
      std::shared_ptr<RelayLink> impostor, computer;
      if (c.impostorFirst) {
        impostor = co_await ShareRelay::connectHost(site, real.id, real.secret, "Fake", "1");
      }
      computer = co_await ShareRelay::connectHost(site, real.id, real.secret, "PC", "1", &real.key);
      EXPECT_EQ((co_await computer->readMessage())["type"], "waiting") << c.name;
      if (!c.impostorFirst) {
        impostor = co_await ShareRelay::connectHost(site, real.id, real.secret, "Fake", "1");
      }
      EXPECT_EQ((co_await impostor->readMessage())["type"], "waiting") << c.name;
      // An impostor that tries to prove with a key of its own is turned away.
      try {
        co_await ShareRelay::connectHost(site, real.id, real.secret, "Fake", "1", &wrongKey);
        ADD_FAILURE() << c.name << ": a wrong key was accepted";
      } catch (const ShareError& e) {
        EXPECT_EQ(e.description(), "This computer couldn't prove that it holds its key.");
      }
      auto owner = co_await ownerConnects(real.id);
      EXPECT_EQ((co_await owner->readMessage())["type"], "paired") << c.name;
      const json paired = co_await nextNotice(*computer);
      EXPECT_EQ(paired["type"], "paired") << c.name;
      EXPECT_EQ(paired["email"], "helper@example.com") << c.name;
      owner->close();
      computer->close();
      impostor->close();
    }());
  }
}

TEST_F(RelayHostProof, ARelayThatRequiresTheProofRefusesPlainHostsAndPairsProvenOnes) {
  RelayServerOptions options;
  options.requireHostProof = true;
  startRelay(options);
  const Computer computer;
  runTask(io, [&]() -> asio::awaitable<void> {
    try {
      co_await ShareRelay::connectHost(site, computer.id, computer.secret, "Fake", "1");
      ADD_FAILURE() << "a plain host link was accepted";
    } catch (const ShareError& e) {
      EXPECT_EQ(e.description(), ShareRelay::siteHostName(site) + " refused the connection (403).");
    }
    auto host = co_await ShareRelay::connectHost(site, computer.id, computer.secret, "PC", "1",
                                                 &computer.key);
    // The challenge was answered inside connectHost: the caller sees the plain first message.
    EXPECT_EQ((co_await host->readMessage())["type"], "waiting");
    auto owner = co_await ownerConnects(computer.id);
    EXPECT_EQ((co_await nextNotice(*host))["type"], "paired");
    owner->close();
    host->close();
  }());
}

TEST_F(RelayHostProof, AComputerKeepsOneUnprovenAndAFewProvenWaitingLinks) {
  startRelay();
  const Computer computer;
  runTask(io, [&]() -> asio::awaitable<void> {
    std::vector<std::shared_ptr<RelayLink>> proven, plain;
    for (std::size_t i = 0; i < HostBook::kMaxProven + 1; ++i) {
      proven.push_back(co_await ShareRelay::connectHost(site, computer.id, computer.secret, "PC",
                                                        "1", &computer.key));
      co_await proven.back()->readMessage();
    }
    for (int i = 0; i < 2; ++i) {
      plain.push_back(
          co_await ShareRelay::connectHost(site, computer.id, computer.secret, "PC", "1"));
      co_await plain.back()->readMessage();
    }
    // The oldest proven link and the earlier plain one were pushed out and closed.
    for (auto* pushedOut : {proven.front().get(), plain.front().get()}) {
      try {
        co_await nextNotice(*pushedOut);
        ADD_FAILURE() << "a pushed-out link stayed open";
      } catch (const ShareError& e) {
        EXPECT_EQ(e.description(), "The other side ended the session.");
      }
    }
    for (auto& link : proven) link->close();
    for (auto& link : plain) link->close();
  }());
}

}  // namespace
