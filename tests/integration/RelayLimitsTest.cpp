// The development relay against clients that try to wear it down: links that send before they
// are paired or never pair, code guessing from many addresses, invite floods, and the drawing
// of codes and ids.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>

#include "RawHttp.hpp"
#include "RelayFixture.hpp"
#include "RelayLimits.hpp"
#include "rfb/RfbError.hpp"

namespace asio = boost::asio;

namespace {

constexpr const char* kBadCode = "/api/share/agent?code=000000000&name=PC";

class RelayLimits : public RelayFixture {
 protected:
  std::uint16_t port() const {
    return static_cast<std::uint16_t>(std::stoi(site.substr(site.rfind(':') + 1)));
  }

  // How a link that the relay ends is ended, as the client sees it.
  asio::awaitable<std::string> endingOf(RelayLink& link) {
    try {
      for (;;) co_await link.readMessage();
    } catch (const ShareError& e) {
      co_return e.description();
    }
  }
};

TEST_F(RelayLimits, ALinkThatSendsBeforeItIsPairedIsClosed) {
  startRelay();
  // A short message is read and refused with 1008. A large one is refused by its header with
  // 1009 before it is read; the kernel may turn that close into a reset, since the rest of the
  // message stays unread, so the client may see the connection lost instead.
  const std::pair<std::size_t, std::uint16_t> cases[] = {
      {10, CloseCode::policyViolation}, {std::size_t{8} << 20, CloseCode::messageTooBig}};
  for (const auto& [size, code] : cases) {
    runTask(io, [&]() -> asio::awaitable<void> {
      const ShareInvite invite = co_await ShareRelay::createInvite(site, kToken, "Helper", {});
      auto agent = co_await ShareRelay::connectAgent(site, "code=" + invite.code, "PC", "1");
      EXPECT_EQ((co_await agent->readMessage())["type"], "waiting");
      try {
        co_await agent->sendData(std::vector<std::uint8_t>(size, 7));
      } catch (const ChannelClosed&) {
        // a large message may be cut off by the close
      }
      const std::string ending = co_await endingOf(*agent);
      if (code == CloseCode::policyViolation || agent->closeCode()) {
        EXPECT_EQ(ending, "The other side ended the session.") << size;
        EXPECT_EQ(agent->closeCode(), code) << size;
      } else {
        EXPECT_EQ(ending, "The connection to " + ShareRelay::siteHostName(site) + " was lost.");
      }
    }());
  }
}

TEST_F(RelayLimits, LinksThatNobodyJoinsTimeOut) {
  RelayServerOptions options;
  options.unpairedTimeout = std::chrono::milliseconds(200);
  startRelay(options);
  runTask(io, [&]() -> asio::awaitable<void> {
    const ShareInvite invite = co_await ShareRelay::createInvite(site, kToken, "Helper", {});
    auto agent = co_await ShareRelay::connectAgent(site, "code=" + invite.code, "PC", "1");
    auto host = co_await ShareRelay::connectHost(site, E2E::hostId("s3cret"), "s3cret", "PC", "1");
    for (auto* link : {agent.get(), host.get()}) {
      EXPECT_EQ(co_await endingOf(*link), "Nobody joined in time.");
    }
  }());
}

// Each case sends wrong codes as many clients, then asks once more as a fresh one of them.
struct GuessCase {
  const char* name;
  bool trustProxy;
  // The header of the n-th guess, and of the last request; empty for none.
  std::string (*forwarded)(int n);
  int guesses;
  int lastStatus;  // 404 when the fresh client may still guess, 429 when it is held back
};

std::string ipv6In64(int n) {
  return "X-Forwarded-For: 10.9.9.9, 2001:db8:1:2::" + std::to_string(n + 1);
}
std::string ipv4Each(int n) {
  return "X-Forwarded-For: 192.0.2." + std::to_string(n % 250 + 1) + ", 198.51.100." +
         std::to_string(n % 250 + 1);
}

TEST_F(RelayLimits, GuessesFromManyAddressesAreLimitedLikeOne) {
  const GuessCase cases[] = {
      // 1,000 addresses of one /64 behind a trusted proxy count as one client.
      {"one /64 through a trusted proxy", true, ipv6In64, 1000, 429},
      // Forwarded addresses from a peer that is not a named proxy are its own writing.
      {"untrusted forwarding", false, ipv4Each, 5, 429},
      // Distinct IPv4 clients each have their own count until the total is used up.
      {"distinct clients under the total", true, ipv4Each, 4, 404},
  };
  for (const auto& c : cases) {
    RelayServerOptions options;
    if (c.trustProxy) options.trustedProxies = {"127.0.0.1"};
    startRelay(options);
    int refused = 0, evaluated = 0;
    for (int n = 0; n < c.guesses; ++n) {
      const int status = rawHttp::upgrade(port(), kBadCode, {c.forwarded(n)});
      (status == 429 ? refused : evaluated) += 1;
    }
    EXPECT_LE(evaluated, 5) << c.name;
    EXPECT_EQ(rawHttp::upgrade(port(), kBadCode, {c.forwarded(c.guesses - 1)}), c.lastStatus)
        << c.name;
    std::cout << c.name << ": " << evaluated << " of " << c.guesses << " guesses evaluated\n";
    TearDown();
  }
}

TEST_F(RelayLimits, OnceTheTotalIsSpentOnlyClientsThatFailedAreHeldBack) {
  RelayServerOptions options;
  options.maxFailedCodes = 2;
  options.maxFailedCodesTotal = 10;
  options.failureWindow = std::chrono::seconds(1);
  options.housekeeping = std::chrono::milliseconds(50);
  startRelay(options);
  // 127.0.0.0/8 is all loopback: each source address is a client of its own.
  for (int a = 1; a <= 5; ++a) {
    const std::string source = "127.0.1." + std::to_string(a);
    EXPECT_EQ(rawHttp::upgrade(port(), kBadCode, {}, source), 404);
    EXPECT_EQ(rawHttp::upgrade(port(), kBadCode, {}, source), 404);
    EXPECT_EQ(rawHttp::upgrade(port(), kBadCode, {}, source), 429) << source;
  }
  // Ten failures in the window: a client that never guessed is still heard once, and held back
  // as soon as it has failed.
  EXPECT_EQ(rawHttp::upgrade(port(), kBadCode, {}, "127.0.2.1"), 404);
  EXPECT_EQ(rawHttp::upgrade(port(), kBadCode, {}, "127.0.2.1"), 429);
  // Once the hold-backs have run out, the table holds nothing for any of them.
  runUntil(io, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return relayTables().failureKeys == 0;
  });
  EXPECT_EQ(rawHttp::upgrade(port(), kBadCode, {}, "127.0.1.1"), 404);
}

// The attack of a few dozen addresses guessing codes (and links) as fast as they can, against
// a person who types a valid code and one who opens a valid link from another address.
TEST_F(RelayLimits, GuessingFromManyAddressesLeavesOthersInvitesOpen) {
  startRelay();  // the deployed limits: 5 per client, 300 in total, a 60 s window
  constexpr int kSources = 80, kCodes = 6, kLinks = 3;
  int evaluated = 0, codesEvaluated = 0, held = 0, mostFromOne = 0;
  for (int a = 1; a <= kSources; ++a) {
    const std::string source = "127.0.3." + std::to_string(a);
    int fromThis = 0;
    for (int n = 0; n < kCodes + kLinks; ++n) {
      const int status = rawHttp::upgrade(
          port(), n < kCodes ? kBadCode : "/api/share/agent?link=abcdefghij&name=PC", {}, source);
      ASSERT_TRUE(status == 404 || status == 429) << status;
      if (status == 404 && n < kCodes) ++fromThis, ++codesEvaluated;
      (status == 404 ? evaluated : held) += 1;
    }
    mostFromOne = std::max(mostFromOne, fromThis);
  }
  std::cout << kSources << " addresses x " << kCodes << " wrong codes + " << kLinks
            << " wrong links: " << evaluated << " evaluated (" << codesEvaluated << " codes), "
            << held << " held back; at most " << mostFromOne << " codes from one address\n";
  // Bounded: five codes per address, and once the total is spent nothing more from any
  // address that has failed.
  EXPECT_LE(mostFromOne, 5);
  EXPECT_LE(codesEvaluated, 300 + kSources);
  // A bystander's code and link from an address that did not guess go through and pair.
  runTask(io, [&]() -> asio::awaitable<void> {
    for (const bool byLink : {false, true}) {
      const ShareInvite invite = co_await ShareRelay::createInvite(site, kToken, "Helper", {});
      // Named: GCC 12 loses a conditional's temporary across a co_await.
      const std::string join = byLink ? "link=" + invite.id : "code=" + invite.code;
      auto agent = co_await ShareRelay::connectAgent(site, join, "PC", "1");
      auto viewer = co_await ShareRelay::connectViewer(site, invite);
      EXPECT_EQ((co_await agent->readMessage())["type"], "waiting");
      EXPECT_EQ((co_await agent->readMessage())["type"], "paired") << byLink;
    }
  }());
  // The guessers stay held back; a link's guesser is held back by its own count only.
  EXPECT_EQ(rawHttp::upgrade(port(), kBadCode, {}, "127.0.3.1"), 429);
  int linkGuesses = 0;
  while (rawHttp::upgrade(port(), "/api/share/agent?link=abcdefghij&name=PC", {}, "127.0.4.1") ==
             404 &&
         linkGuesses < 100) {
    ++linkGuesses;
  }
  EXPECT_EQ(linkGuesses, 20);
}

TEST_F(RelayLimits, AnAccountsInvitesAreCappedAndPaced) {
  struct Case {
    const char* name;
    std::size_t live, perMinute;
    const char* sentence;
  };
  const Case cases[] = {
      {"live cap", 3, 100,
       "This account has too many open invites. Wait for some to expire and try again."},
      {"rate", 100, 3, "Too many invites at once. Wait a minute and try again."},
  };
  for (const auto& c : cases) {
    RelayServerOptions options;
    options.maxInvitesPerAccount = c.live;
    options.invitesPerMinute = c.perMinute;
    startRelay(options);
    runTask(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) co_await ShareRelay::createInvite(site, kToken, "Helper", {});
      try {
        co_await ShareRelay::createInvite(site, kToken, "Helper", {});
        ADD_FAILURE() << c.name << ": a fourth invite was made";
      } catch (const ShareError& e) {
        EXPECT_EQ(e.description(), c.sentence);
      }
      // Another account is not held back by this one.
      co_await ShareRelay::createInvite(site, kOtherToken, "Other", {});
    }());
    TearDown();
  }
}

// Pearson's chi-square of character counts against the uniform distribution.
double chiSquare(const std::vector<std::size_t>& counts) {
  std::size_t total = 0;
  for (auto n : counts) total += n;
  const double expected = static_cast<double>(total) / static_cast<double>(counts.size());
  double sum = 0;
  for (auto n : counts)
    sum += (static_cast<double>(n) - expected) * (static_cast<double>(n) - expected) / expected;
  return sum;
}

TEST(RelayCodes, DigitsAndIdLettersAreDrawnUniformly) {
  struct Case {
    std::string_view alphabet;
    std::size_t length;
    double critical;  // chi-square at p = 0.001 for alphabet size - 1 degrees of freedom
  };
  const Case cases[] = {
      {"0123456789", 9, 27.88},
      {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ23456789", 10, 95.0},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> counts(c.alphabet.size());
    for (int i = 0; i < 100000; ++i) {
      const std::string code = relayLimits::randomText(c.length, c.alphabet);
      ASSERT_EQ(code.size(), c.length);
      for (char ch : code) {
        const auto at = c.alphabet.find(ch);
        ASSERT_NE(at, std::string_view::npos);
        ++counts[at];
      }
    }
    const double x2 = chiSquare(counts);
    std::cout << c.alphabet.size() << " characters, 100000 codes: chi-square " << x2 << "\n";
    EXPECT_LT(x2, c.critical) << c.alphabet;
  }
}

TEST(RelayFailureCounter, HoldsBackLongerEachTimeAndSparesFreshClientsOfTheTotal) {
  using namespace std::chrono_literals;
  const auto t0 = relayLimits::Clock::time_point{} + 1h;
  relayLimits::FailureCounter counter(3, 6, 60s);
  // Each time "a" uses up its failures it waits twice as long as before.
  auto now = t0;
  for (const auto hold : {60s, 120s, 240s}) {
    for (int n = 0; n < 3; ++n) {
      EXPECT_FALSE(counter.blocked("a", now));
      counter.failed("a", now);
    }
    EXPECT_TRUE(counter.blocked("a", now + hold - 1s)) << hold.count();
    now += hold;
    EXPECT_FALSE(counter.blocked("a", now)) << hold.count();
  }
  // "b" and "c" spend the total; "c" failed within the window and is held back with them,
  // while "d", which never failed, is heard; a /64 of IPv6 counts as one client.
  relayLimits::FailureCounter total(5, 4, 60s);
  for (const auto* key : {"b", "b", "c", "c"}) total.failed(key, t0);
  EXPECT_TRUE(total.blocked("c", t0 + 1s));
  EXPECT_FALSE(total.blocked("d", t0 + 1s));
  const auto v6 = relayLimits::clientKey("2001:db8:1:2::1");
  total.failed(v6, t0 + 1s);
  EXPECT_TRUE(total.blocked(relayLimits::clientKey("2001:db8:1:2:ffff::9"), t0 + 2s));
  EXPECT_FALSE(total.blocked(relayLimits::clientKey("2001:db8:1:3::1"), t0 + 2s));
  // Once the window has passed the total is free again; the tables forget everyone in time.
  EXPECT_FALSE(total.blocked("c", t0 + 61s));
  total.prune(t0 + 61s);
  EXPECT_EQ(total.keys(), 0u);
  counter.prune(now + 1h);
  EXPECT_EQ(counter.keys(), 0u);
}

TEST(RelayClientKey, IPv6CountsByItsSlash64) {
  const std::array<std::array<const char*, 2>, 3> same = {{
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:1:2:3"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
  }};
  for (const auto& [a, b] : same) {
    EXPECT_EQ(relayLimits::clientKey(a), relayLimits::clientKey(b)) << a << " " << b;
  }
  EXPECT_NE(relayLimits::clientKey("2001:db8:1:2::1"), relayLimits::clientKey("2001:db8:1:3::1"));
  EXPECT_NE(relayLimits::clientKey("192.0.2.7"), relayLimits::clientKey("192.0.2.8"));
}

}  // namespace
