// The relay's Redis store against a real redis-server: several stores, as several relay
// instances would hold them, agreeing through one Redis.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "RedisServer.hpp"
#include "RedisStore.hpp"
#include "Tasks.hpp"

namespace asio = boost::asio;
using Side = RelayStore::Side;
using namespace std::chrono_literals;

namespace {

// A loopback port whose connections the kernel completes and nobody ever answers: a Redis that
// hangs, as its clients see it.
class SilentListener {
 public:
  // The port stays 0 when any of these steps fails, so a test must check port() before it uses the
  // listener. Nothing here accepts a connection: the kernel completes the handshake from the
  // listen queue by itself, which is why a client sees a successful connect followed by silence.
  SilentListener() {
    // Non-blocking, because connections() accepts until the call fails; on a blocking socket that
    // loop would hang once the queue was empty.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The zeroed address leaves sin_port at 0, which asks the kernel for a free port, so test runs
    // in parallel don't collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The order matters: getsockname comes last and overwrites `address` with the port the kernel
    // picked.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentListener() {
    for (const int fd : taken_) ::close(fd);
    ::close(fd_);
  }
  // A copy would hold the same descriptors, and both destructors would close them.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  // The connections made to it so far (closed ones included: they wait in its queue).
  std::size_t connections() {
    // Drains whatever has queued since the last call. Any failure of accept4 ends the loop; with
    // an empty queue that is EAGAIN.
    for (;;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      // Kept until the destructor, so the returned size is a running total over several calls and
      // not just the newly accepted ones.
      taken_.push_back(fd);
    }
    return taken_.size();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> taken_;
};

// The text of the Unavailable that `command` ends with; empty when it ends otherwise.
asio::awaitable<std::string> refusalOf(std::function<asio::awaitable<void>()> command) {
  // Only Unavailable is turned into text; an exception of another type goes on to whoever awaits
  // this. `command` is taken by value, so the closure and its captures live in this coroutine's
  // frame for as long as the inner coroutine runs.
  try {
    co_await command();
  } catch (const RelayStore::Unavailable& e) {
    co_return e.what();
  }
  co_return std::string();
}

const RelayAccount kHelper{"device-token-of-helper", "Helper", "helper@example.com", "google"};

// GoogleTest builds a new fixture object for each test, so each one has its own RedisServer,
// io_context and log, and no keys or counters carry over from one test to the next.
class RedisStoreTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so a server that didn't start shows up here once
  // instead of as a string of confusing timeouts.
  void SetUp() override { ASSERT_TRUE(redis.running()); }

  // Each call makes a separate connection, so two stores from here have no connection in common
  // and what one learns of the other's work comes through Redis. They do run on the same
  // io_context.
  std::unique_ptr<RedisStore> store(RelayServerOptions options = {}) {
    return std::make_unique<RedisStore>(options, connection());
  }
  // The timeout is a parameter so that a test about a hanging server can shorten the wait.
  std::shared_ptr<RedisConnection> connection(
      std::chrono::milliseconds timeout = RedisConnection::kDefaultTimeout) {
    std::string error;
    auto address = RedisConnection::parse(redis.url(), error);
    EXPECT_TRUE(address) << error;
    // The callback captures the fixture, so lines from all connections made here land in the one
    // `logged`, in the order they happened.
    return std::make_shared<RedisConnection>(
        io, *address, [this](const std::string& line) { logged.push_back(line); }, timeout);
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
  // The accepted rows also pin the defaults: with no port given the result is 6379, and with no
  // database it is 0. The brackets around an IPv6 host are not part of the parsed host: [::1]
  // gives ::1.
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
    // Fatal, because the branch below dereferences `address`: going on after a wrongly refused URL
    // would read an empty optional.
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
  // The closure is a temporary that lives until the end of this statement. That is long enough
  // because runTask drives the coroutine to its end before it returns; a task that is only spawned
  // needs a named closure or parameters instead.
  runTask(io, [&]() -> asio::awaitable<void> {
    const auto created = co_await a->createInvite(kHelper, "install", "https://relay.test");
    // The CO_ form is needed inside a coroutine: the plain ASSERT macros leave with `return`,
    // which a coroutine can't contain.
    CO_ASSERT_TRUE(created.invite.has_value());
    const auto& made = *created.invite;
    EXPECT_EQ(made.link, "https://relay.test/s/" + made.id);
    EXPECT_EQ(made.code.size(), 9u);

    // Read through b although a made it, so the fields compared below must have travelled through
    // Redis.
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
    // Checks for the token anywhere within the key, so a key that merely added a prefix to it
    // would fail too.
    EXPECT_EQ(byCode->accountKey.find(kHelper.token), std::string::npos);
    EXPECT_FALSE(byCode->agentJoined);

    // The two sides are claimed independently. b takes the agent side, so a's claim of that side
    // fails, yet a can still take the viewer side of the same invite.
    EXPECT_TRUE(co_await b->join(made.id, Side::agent, "b"));
    EXPECT_FALSE(co_await a->join(made.id, Side::agent, "a"));
    EXPECT_TRUE(co_await a->join(made.id, Side::viewer, "a"));
    const auto joined = co_await a->inviteById(made.id);
    CO_ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(joined->agentJoined);
    // Still "b": the refused claim by a must not overwrite the name left by the claim that won.
    EXPECT_EQ(joined->agentAt, "b");
    EXPECT_EQ(joined->viewerAt, "a");

    // An unknown id or code is an ordinary answer, empty or false, and not an exception;
    // Unavailable is kept for Redis itself failing.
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
    // The coroutine gets what it needs as parameters, not captures. The closure dies at the end of
    // this statement, before the task has run, while parameters are kept in the coroutine's frame.
    // The invite id is copied; the store and the counters are references to locals that outlive
    // the tasks. With i % 3 the stores get 34, 33 and 33 claims.
    tasks.push_back(spawn(
        io, [](RedisStore& s, std::string invite, int& wins, int& ends) -> asio::awaitable<void> {
          if (co_await s.join(invite, Side::viewer, "x")) ++wins;
          ++ends;
        }(*stores[i % 3], id, won, finished)));
  }
  // `finished` is raised after a join returns, whether it won or lost, so 100 means that every
  // claim got an answer and `won` is final.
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
    // With a limit of 5, these four failures go to stores 0, 1, 2 and 0, so no store sees more
    // than two of them. Each check before a failure must still pass.
    for (int i = 0; i < 4; ++i) {
      EXPECT_FALSE(co_await stores[i % 3]->blocked(RelayStore::Guess::code, "192.0.2.7"));
      co_await stores[i % 3]->failed(RelayStore::Guess::code, "192.0.2.7");
    }
    // Four failures are one short of the limit. The fifth, on the next line, is the one that
    // blocks, and it must do so for all three stores, including those that never saw it.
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
      // Odd rounds use a and even ones b, so the three invites are made by b, a and b. Neither
      // store alone has made three when the fourth is refused.
      const auto made = co_await (i % 2 ? a : b)->createInvite(kHelper, std::nullopt, "s");
      EXPECT_TRUE(made.invite.has_value());
    }
    const auto refused = co_await a->createInvite(kHelper, std::nullopt, "s");
    EXPECT_FALSE(refused.invite.has_value());
    EXPECT_EQ(refused.refusal, InviteBook::Refusal::tooManyLive);
    // Only the token differs; name, email and provider stay the same. That this invite is granted
    // shows that the count goes by the token's account and not by the person's details.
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
    // Redeeming gives back the account key the ticket was issued for, and uses the ticket up: the
    // next line fails even through the store that issued it.
    EXPECT_EQ(co_await b->redeemTicket(*issued.ticket), a->keyOf(kHelper));
    EXPECT_FALSE((co_await a->redeemTicket(*issued.ticket)).has_value());
    EXPECT_FALSE((co_await b->redeemTicket("not-a-ticket")).has_value());

    // A fresh account, so the helper's ticket above doesn't count towards its limit of 2. One
    // ticket comes from each store, and the third is refused because the two are counted together.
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
    // Makes sure the connection has worked once, so the failures below come from a server that
    // went away and not from one that was never reached.
    EXPECT_TRUE(co_await a->healthy());
    EXPECT_TRUE((co_await a->createInvite(kHelper, std::nullopt, "s")).invite.has_value());
  }());
  redis.stop();
  runTask(io, [&]() -> asio::awaitable<void> {
    // healthy() reports an outage as false, whereas a command throws Unavailable; callers have to
    // handle both.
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
  // rfind with position 0 can match only at the very start, which makes this a prefix test. The
  // rest of the line is left unchecked.
  EXPECT_EQ(logged.front().rfind("redis unreachable: ", 0), 0u) << logged.front();
}

TEST_F(RedisStoreTest, ACommandNobodyAnswersFailsInTimeAndTheNextOneConnectsAfresh) {
  SilentListener silent;
  // Port 0 means the listener couldn't be set up.
  ASSERT_NE(silent.port(), 0);
  // Built by hand because the fixture's connection() always points at the real redis-server. The
  // 100 ms timeout keeps the three unanswered commands short.
  RedisStore hung(RelayServerOptions{},
                  std::make_shared<RedisConnection>(
                      io, RedisConnection::Address{"127.0.0.1", silent.port(), "", 0},
                      [this](const std::string& line) { logged.push_back(line); }, 100ms));
  runTask(io, [&]() -> asio::awaitable<void> {
    // Twice, so that the second round shows that a timed-out command doesn't leave the store stuck
    // on a dead connection.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(co_await refusalOf([&]() -> asio::awaitable<void> {
                  co_await hung.createInvite(kHelper, std::nullopt, "s");
                }),
                "Redis did not answer in time")
          << i;
    }
    EXPECT_FALSE(co_await hung.healthy());
  }());
  // Each command that went unanswered gave its connection up; the next one opened another.
  EXPECT_EQ(silent.connections(), 3u);
  // Three commands failed but there is one line: the outage is logged when it begins, not again
  // for each failure during it.
  EXPECT_EQ(logged, std::vector<std::string>{"redis unreachable: no reply within 100 ms"});
}

TEST_F(RedisStoreTest, AStoppedRedisFailsEveryWaitingCommandAndItsLateRepliesReachNobody) {
  auto redisConnection = connection(300ms);
  // Returns the text of the reply, so a reply handed to the wrong command shows up as the wrong
  // word.
  const auto echo = [&](std::string text) -> asio::awaitable<std::string> {
    std::vector<std::string> command{"ECHO", std::move(text)};
    co_return (co_await redisConnection->command(std::move(command))).text;
  };
  // Opens the connection while Redis still answers, so the commands after the pause are sent on an
  // established connection and it's the reply that is missing.
  runTask(io, [&]() -> asio::awaitable<void> { EXPECT_EQ(co_await echo("before"), "before"); }());
  redis.pause();
  // A command and a pipeline wait at once on the hung connection: both fail, as late.
  // Named, so that the coroutines' captures outlive the tasks.
  std::string first, second;
  const auto oneCommand = [&]() -> asio::awaitable<void> {
    first = co_await refusalOf([&]() -> asio::awaitable<void> { co_await echo("first"); });
  };
  const auto twoCommands = [&]() -> asio::awaitable<void> {
    second = co_await refusalOf([&]() -> asio::awaitable<void> {
      std::vector<std::vector<std::string>> batch{{"ECHO", "second"}, {"ECHO", "third"}};
      co_await redisConnection->pipeline(std::move(batch));
    });
  };
  // Both are spawned before io runs again, so that they are waiting together when the timeout
  // strikes. Run one after the other, each would have had a connection to itself.
  auto one = spawn(io, oneCommand());
  auto two = spawn(io, twoCommands());
  runUntil(io, [&] { return one->done && two->done; });
  // refusalOf has already turned Unavailable into text, so get() throws here only if something
  // else went wrong.
  one->get();
  two->get();
  EXPECT_EQ(first, "Redis did not answer in time");
  EXPECT_EQ(second, "Redis did not answer in time");
  // Redis answers what it was sent once it runs again, on a connection given up by then: the
  // next commands hear their own replies, in order.
  redis.resume();
  runTask(io, [&]() -> asio::awaitable<void> {
    // If a late reply were matched to a new command, this would read "first" instead of "after",
    // and the pipeline below would be off as well.
    EXPECT_EQ(co_await echo("after"), "after");
    std::vector<std::vector<std::string>> batch{{"ECHO", "x"}, {"ECHO", "y"}};
    const auto replies = co_await redisConnection->pipeline(std::move(batch));
    CO_ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].text, "x");
    EXPECT_EQ(replies[1].text, "y");
  }());
  // One line for the outage, though two waiters failed in it, and one for the recovery, though
  // several commands succeeded after it.
  EXPECT_EQ(logged, (std::vector<std::string>{"redis unreachable: no reply within 300 ms",
                                              "redis reachable again"}));
}

TEST_F(RedisStoreTest, ARefreshKeepsThisInstancesComputersAndLeavesAnotherInstancesAlone) {
  auto a = store();
  // More computers than one script call takes, so that the round is several calls.
  std::vector<std::string> mine;
  // Two full calls and a short one. Were the chunk 100, this would make 207 names, sent as 100,
  // 100 and 7.
  for (std::size_t i = 0; i < RedisStore::kRefreshChunk * 2 + 7; ++i) {
    mine.push_back("pc" + std::to_string(i));
  }
  // PTTL answers with a negative number for a key that is missing or has no expiry. So "greater
  // than 1000" also proves that the entry exists, while "at most 1000" doesn't, which is why those
  // checks come with one of hostAt.
  const auto pttl = [&](std::string computer) -> asio::awaitable<long long> {
    std::vector<std::string> command{"PTTL", "qm:host:" + computer};
    co_return (co_await a->connection().command(std::move(command))).integer;
  };
  runTask(io, [&]() -> asio::awaitable<void> {
    // Entries start with 1000 ms and the refresh asks for 600000 ms, so a remaining time above
    // 1000 can only come from the refresh.
    co_await a->hostWaiting("pc0", "a", 1000ms);        // noted here before
    co_await a->hostWaiting("pc1", "b", 1000ms);        // came back through b since
    co_await a->hostWaiting("elsewhere", "b", 1000ms);  // never here
    co_await a->refreshHosts(mine, "a", 600000ms);
    EXPECT_EQ(co_await a->hostAt("pc0"), std::optional<std::string>("a"));
    EXPECT_GT(co_await pttl("pc0"), 1000);
    // pc1 is in the refreshed list, but its entry names b. The refresh must neither take it back
    // for a nor lengthen it, or the computer would be looked for at the wrong instance.
    EXPECT_EQ(co_await a->hostAt("pc1"), std::optional<std::string>("b"));
    EXPECT_LE(co_await pttl("pc1"), 1000);
    // Gone (expired, or Redis lost it) while the link still waits here: made again.
    for (const std::size_t i : {std::size_t{2}, RedisStore::kRefreshChunk, mine.size() - 1}) {
      // The three positions fall at the start, just past the first full chunk and at the very end,
      // so a call that was skipped or cut short would be noticed.
      EXPECT_EQ(co_await a->hostAt(mine[i]), std::optional<std::string>("a")) << i;
      EXPECT_GT(co_await pttl(mine[i]), 1000) << i;
    }
    // Not in the list at all, so the refresh has no reason to touch it.
    EXPECT_EQ(co_await a->hostAt("elsewhere"), std::optional<std::string>("b"));
    EXPECT_LE(co_await pttl("elsewhere"), 1000);
  }());
}

// A proven link's entry is what keeps an unproven link elsewhere from standing in for it, so
// it must live as long as the link, like the computer's own entry.
TEST_F(RedisStoreTest, ARefreshKeepsTheProvenEntriesOfComputersWhoseLinksProvedTheirKeys) {
  auto a = store();
  // The proven entry is a separate key with its own expiry, so it can run out on its own even
  // while the computer's plain entry is kept alive.
  const auto provenTtl = [&](std::string computer) -> asio::awaitable<long long> {
    std::vector<std::string> command{"PTTL", "qm:host-proven:" + computer};
    co_return (co_await a->connection().command(std::move(command))).integer;
  };
  // This list and the next are matched by position: "unproven" goes with false, the other three
  // with true. "lost" is never announced below, so the refresh finds no entry for it.
  const std::vector<std::string> computers{"proven", "unproven", "provenElsewhere", "lost"};
  const std::vector<bool> proven{true, false, true, true};
  runTask(io, [&]() -> asio::awaitable<void> {
    co_await a->hostWaiting("proven", "a", 1000ms, true);
    co_await a->hostWaiting("unproven", "a", 1000ms, false);
    co_await a->hostWaiting("provenElsewhere", "b", 1000ms, true);
    co_await a->refreshHosts(computers, "a", 600000ms, proven);
    EXPECT_EQ(co_await a->provenHostAt("proven"), std::optional<std::string>("a"));
    EXPECT_GT(co_await provenTtl("proven"), 1000);
    // Refreshing a computer that hasn't proven its key must not create a proven entry for it.
    EXPECT_EQ(co_await a->provenHostAt("unproven"), std::nullopt);
    // Proven on b since: b's to keep.
    EXPECT_EQ(co_await a->provenHostAt("provenElsewhere"), std::optional<std::string>("b"));
    EXPECT_LE(co_await provenTtl("provenElsewhere"), 1000);
    // Lost from Redis while the proven link still waits here: made again.
    EXPECT_EQ(co_await a->provenHostAt("lost"), std::optional<std::string>("a"));
  }());
}

}  // namespace
