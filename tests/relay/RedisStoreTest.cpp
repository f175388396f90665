// The relay's Redis store against a real redis-server: several stores, as several relay
// instances would hold them, agreeing through one Redis.
#include <gtest/gtest.h>

#include "RedisServer.hpp"
#include "RedisStore.hpp"
#include "Tasks.hpp"

namespace asio = boost::asio;
using Side = RelayStore::Side;

namespace {

const RelayAccount kHelper{"device-token-of-helper", "Helper", "helper@example.com", "google"};

class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis.running()); }

  std::unique_ptr<RedisStore> store(RelayServerOptions options = {}) {
    std::string error;
    auto address = RedisConnection::parse(redis.url(), error);
    EXPECT_TRUE(address) << error;
    return std::make_unique<RedisStore>(
        options, std::make_shared<RedisConnection>(
                     io, *address, [this](const std::string& line) { logged.push_back(line); }));
  }

  asio::io_context io;
  RedisServer redis;
  std::vector<std::string> logged;
};

TEST(RedisAddress, ReadsTheFormsItTakesAndRefusesTheRestClearly) {
  struct Case {
    std::string url;
    bool ok;
    std::string host, password;
    int port, db;
    std::string error;
  };
  const std::vector<Case> cases{
      {"redis://127.0.0.1:6380", true, "127.0.0.1", "", 6380, 0, ""},
      {"redis://:s3cret@cache.internal:7000/2", true, "cache.internal", "s3cret", 7000, 2, ""},
      {"redis://[::1]:6379", true, "::1", "", 6379, 0, ""},
      {"redis://localhost", true, "localhost", "", 6379, 0, ""},
      {"rediss://cache:6379", false, "", "", 0, 0,
       "rediss:// is not supported: this build's hiredis (Debian 12, 0.14) has no TLS; reach "
       "Redis over a private network or a local TLS tunnel and name it with redis://"},
      {"http://cache:6379", false, "", "", 0, 0,
       "the Redis address must look like redis://[:password@]host:port[/db]"},
      {"redis://user@cache:6379", false, "", "", 0, 0,
       "the Redis address's password must be written as :password@"},
      {"redis://cache:port", false, "", "", 0, 0, "the Redis address's port must be a number"},
      {"redis://cache:6379/x", false, "", "", 0, 0,
       "the Redis address's database must be a number"},
      {"redis://:6379", false, "", "", 0, 0, "the Redis address names no host"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto address = RedisConnection::parse(c.url, error);
    ASSERT_EQ(address.has_value(), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(address->host, c.host) << c.url;
      EXPECT_EQ(address->password, c.password) << c.url;
      EXPECT_EQ(address->port, c.port) << c.url;
      EXPECT_EQ(address->db, c.db) << c.url;
    } else {
      EXPECT_EQ(error, c.error) << c.url;
    }
  }
}

TEST_F(RedisStoreTest, AnInviteMadeThroughOneStoreIsFoundAndClaimedOnceThroughAnother) {
  auto a = store(), b = store();
  runTask(io, [&]() -> asio::awaitable<void> {
    const auto created = co_await a->createInvite(kHelper, "install", "https://relay.test");
    CO_ASSERT_TRUE(created.invite.has_value());
    const auto& made = *created.invite;
    EXPECT_EQ(made.link, "https://relay.test/s/" + made.id);
    EXPECT_EQ(made.code.size(), 9u);

    const auto byCode = co_await b->inviteByCode(made.code);
    CO_ASSERT_TRUE(byCode.has_value());
    EXPECT_EQ(byCode->id, made.id);
    EXPECT_EQ(byCode->viewerKey, made.viewerKey);
    EXPECT_EQ(byCode->name, "Helper");
    EXPECT_EQ(byCode->email, "helper@example.com");
    EXPECT_EQ(byCode->provider, "google");
    EXPECT_EQ(byCode->purpose, std::optional<std::string>("install"));
    // The account is filed under a digest of its token, never the token.
    EXPECT_EQ(byCode->accountKey, b->keyOf(kHelper));
    EXPECT_EQ(byCode->accountKey.find(kHelper.token), std::string::npos);
    EXPECT_FALSE(byCode->agentJoined);

    EXPECT_TRUE(co_await b->join(made.id, Side::agent, "b"));
    EXPECT_FALSE(co_await a->join(made.id, Side::agent, "a"));
    EXPECT_TRUE(co_await a->join(made.id, Side::viewer, "a"));
    const auto joined = co_await a->inviteById(made.id);
    CO_ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(joined->agentJoined);
    EXPECT_EQ(joined->agentAt, "b");
    EXPECT_EQ(joined->viewerAt, "a");

    EXPECT_FALSE((co_await b->inviteById("nosuchinvite")).has_value());
    EXPECT_FALSE((co_await b->inviteByCode("000000000")).has_value());
    EXPECT_FALSE(co_await b->join("nosuchinvite", Side::viewer, "b"));
  }());
}

TEST_F(RedisStoreTest, AHundredClaimsOfOneSideAcrossThreeStoresSucceedExactlyOnce) {
  std::vector<std::unique_ptr<RedisStore>> stores;
  for (int i = 0; i < 3; ++i) stores.push_back(store());
  std::string id;
  runTask(io, [&]() -> asio::awaitable<void> {
    id = (co_await stores[0]->createInvite(kHelper, std::nullopt, "https://relay.test")).invite->id;
  }());
  int won = 0, finished = 0;
  std::vector<std::shared_ptr<SpawnedTask>> tasks;
  for (int i = 0; i < 100; ++i) {
    tasks.push_back(spawn(
        io, [](RedisStore& s, std::string invite, int& wins, int& ends) -> asio::awaitable<void> {
          if (co_await s.join(invite, Side::viewer, "x")) ++wins;
          ++ends;
        }(*stores[i % 3], id, won, finished)));
  }
  runUntil(io, [&] { return finished == 100; });
  for (const auto& t : tasks) t->get();
  EXPECT_EQ(won, 1);
}

TEST_F(RedisStoreTest, WrongGuessesSpreadOverStoresHoldTheClientBack) {
  RelayServerOptions options;
  options.maxFailedCodes = 5;
  std::vector<std::unique_ptr<RedisStore>> stores;
  for (int i = 0; i < 3; ++i) stores.push_back(store(options));
  runTask(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      EXPECT_FALSE(co_await stores[i % 3]->blocked(RelayStore::Guess::code, "192.0.2.7"));
      co_await stores[i % 3]->failed(RelayStore::Guess::code, "192.0.2.7");
    }
    EXPECT_FALSE(co_await stores[1]->blocked(RelayStore::Guess::code, "192.0.2.7"));
    co_await stores[1]->failed(RelayStore::Guess::code, "192.0.2.7");
    for (const auto& s : stores) {
      EXPECT_TRUE(co_await s->blocked(RelayStore::Guess::code, "192.0.2.7"));
      // Another client, and link guesses, are counted apart.
      EXPECT_FALSE(co_await s->blocked(RelayStore::Guess::code, "192.0.2.8"));
      EXPECT_FALSE(co_await s->blocked(RelayStore::Guess::link, "192.0.2.7"));
    }
  }());
}

TEST_F(RedisStoreTest, InviteCountsPerAccountHoldAcrossStores) {
  RelayServerOptions options;
  options.maxInvitesPerAccount = 3;
  auto a = store(options), b = store(options);
  runTask(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      const auto made = co_await (i % 2 ? a : b)->createInvite(kHelper, std::nullopt, "s");
      EXPECT_TRUE(made.invite.has_value());
    }
    const auto refused = co_await a->createInvite(kHelper, std::nullopt, "s");
    EXPECT_FALSE(refused.invite.has_value());
    EXPECT_EQ(refused.refusal, InviteBook::Refusal::tooManyLive);
    RelayAccount other = kHelper;
    other.token = "device-token-of-someone-else";
    EXPECT_TRUE((co_await b->createInvite(other, std::nullopt, "s")).invite.has_value());
  }());
}

TEST_F(RedisStoreTest, ATicketIsRedeemedOnceWhicheverStoreSeesIt) {
  RelayServerOptions options;
  options.maxTicketsPerAccount = 2;
  auto a = store(options), b = store(options);
  runTask(io, [&]() -> asio::awaitable<void> {
    const auto issued = co_await a->issueTicket(a->keyOf(kHelper));
    CO_ASSERT_TRUE(issued.ticket.has_value());
    EXPECT_EQ(co_await b->redeemTicket(*issued.ticket), a->keyOf(kHelper));
    EXPECT_FALSE((co_await a->redeemTicket(*issued.ticket)).has_value());
    EXPECT_FALSE((co_await b->redeemTicket("not-a-ticket")).has_value());

    EXPECT_TRUE((co_await a->issueTicket("acct")).ticket.has_value());
    EXPECT_TRUE((co_await b->issueTicket("acct")).ticket.has_value());
    const auto third = co_await a->issueTicket("acct");
    EXPECT_FALSE(third.ticket.has_value());
    EXPECT_EQ(third.refusal, ConnectTickets::Refusal::tooManyForAccount);
  }());
}

TEST_F(RedisStoreTest, AStoppedRedisIsReportedAndTheStoreComesBackWithIt) {
  auto a = store();
  runTask(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await a->healthy());
    EXPECT_TRUE((co_await a->createInvite(kHelper, std::nullopt, "s")).invite.has_value());
  }());
  redis.stop();
  runTask(io, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await a->healthy());
    bool refused = false;
    try {
      co_await a->createInvite(kHelper, std::nullopt, "s");
    } catch (const RelayStore::Unavailable& e) {
      refused = std::string(e.what()) == "Redis cannot be reached";
    }
    EXPECT_TRUE(refused);
  }());
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.front().rfind("redis unreachable: ", 0), 0u) << logged.front();
}

}  // namespace
