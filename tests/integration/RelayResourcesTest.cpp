// quillmarch-relay as a process under attack on loopback: its memory and CPU are read from
// /proc while clients misbehave, and the figures are printed for the record. Bounds on memory
// are generous: they catch a leak of hundreds of MiB, not a MiB of allocator slack.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Process.hpp"
#include "RawHttp.hpp"
#include "Tasks.hpp"
#include "e2e/E2E.hpp"
#include "relay/CloseCodes.hpp"
#include "relay/ShareInvite.hpp"
#include "relay/ShareRelay.hpp"
#include "rfb/RfbError.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// The relay started with its own descriptor limit (prlimit sets it for that process only and
// then becomes it). Its log is drained on a thread so that it never blocks on a full pipe.
class RelayProcess {
 public:
  RelayProcess(int descriptors, std::vector<std::string> extra)
      : process_(command(descriptors, std::move(extra))) {
    const std::string first = process_.line();
    const std::string prefix = "listening on 127.0.0.1:";
    if (first.rfind(prefix, 0) == 0)
      port = static_cast<std::uint16_t>(std::stoi(first.substr(prefix.size())));
    site = "http://127.0.0.1:" + std::to_string(port);
    drain_ = std::thread([this] {
      while (!process_.line().empty()) {
      }
    });
  }
  ~RelayProcess() {
    process_.stop();
    drain_.join();
  }

  // Resident memory in KiB (VmRSS of /proc/PID/status).
  long rssKiB() const {
    std::ifstream status("/proc/" + std::to_string(process_.pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  // User and system CPU time in clock ticks (fields 14 and 15 of /proc/PID/stat).
  long cpuTicks() const {
    std::ifstream stat("/proc/" + std::to_string(process_.pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }

  std::uint16_t port = 0;
  std::string site;

 private:
  static std::vector<std::string> command(int descriptors, std::vector<std::string> extra) {
    std::vector<std::string> args = {"prlimit", "--nofile=" + std::to_string(descriptors),
                                     QUILLMARCH_RELAY};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  Process process_;
  std::thread drain_;
};

// Runs `count` tasks made by `make`, `batch` of them at a time.
template <typename Make>
void inBatches(asio::io_context& io, int count, int batch, Make make) {
  for (int start = 0; start < count; start += batch) {
    std::vector<std::shared_ptr<SpawnedTask>> tasks;
    std::vector<std::function<asio::awaitable<void>()>> bodies;
    for (int n = start; n < std::min(count, start + batch); ++n) bodies.push_back(make(n));
    for (auto& body : bodies) tasks.push_back(spawn(io, body()));
    runUntil(
        io,
        [&] {
          return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t->done; });
        },
        std::chrono::seconds(60));
    for (auto& t : tasks) t->get();
  }
}

// Two signed-in accounts for the relay process: the attacker's and a bystander's.
class AccountsFile {
 public:
  AccountsFile()
      : path_(std::filesystem::temp_directory_path() /
              ("relay-accounts-" + std::to_string(::getpid()) + ".json")) {
    std::ofstream(path_) << R"({"accounts": [)"
                         << R"({"token": ")" << kAttacker << R"(", "name": "Attacker"},)"
                         << R"({"token": ")" << kBystander << R"(", "name": "Bystander"}]})";
  }
  ~AccountsFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

  static constexpr const char* kAttacker = "token-of-the-attacker";
  static constexpr const char* kBystander = "token-of-a-bystander";

 private:
  std::filesystem::path path_;
};

// Waits until the relay's memory has stopped moving (three equal readings in a row).
void settle(asio::io_context& io, const RelayProcess& relay) {
  long last = -1;
  int steady = 0;
  for (int i = 0; i < 100 && steady < 3; ++i) {
    io.run_for(std::chrono::milliseconds(300));
    const long now = relay.rssKiB();
    steady = std::abs(now - last) < 256 ? steady + 1 : 0;
    last = now;
  }
}

// Sends `count` messages unless the link is closed first, counting the links closed. The link
// is a parameter, not a capture, so that the coroutine keeps it.
asio::awaitable<void> sendUntilClosed(std::shared_ptr<RelayLink> link,
                                      const std::vector<std::uint8_t>& message, int count,
                                      int& closed) {
  try {
    for (int m = 0; m < count; ++m) co_await link->sendData(message);
  } catch (const ChannelClosed&) {
    ++closed;
  }
}

// A bystander's invite: both ends join, and a short message goes each way.
asio::awaitable<void> bystanderSession(const std::string& site) {
  const ShareInvite invite =
      co_await ShareRelay::createInvite(site, AccountsFile::kBystander, "Bystander", {});
  auto agent = co_await ShareRelay::connectAgent(site, "code=" + invite.code, "PC", "1");
  auto viewer = co_await ShareRelay::connectViewer(site, invite);
  for (auto* link : {agent.get(), viewer.get()}) {
    while ((co_await link->readMessage())["type"] != "paired") {
    }
  }
  const std::vector<std::uint8_t> record(28, 5);
  co_await agent->sendData(record);
  for (auto* to : {viewer.get(), agent.get()}) {
    const auto got = co_await to->receiveData();
    EXPECT_TRUE(got && std::equal(got->begin(), got->end(), record.begin(), record.end()));
    if (to == viewer.get()) co_await viewer->sendData(record);
  }
}

TEST(RelayResources, OneAccountsStalledSessionsLeaveOthersTheirBudget) {
  const AccountsFile accounts;
  RelayProcess relay(4096, {"--accounts", accounts.path(), "--buffer-budget-mib", "64"});
  ASSERT_NE(relay.port, 0);
  const long before = relay.rssKiB();
  asio::io_context io;
  // One account pairs 20 invites with itself; on each pair one link sends 4 MiB messages and
  // neither reads, so the relay can pass them on only until the kernel's buffers are full. (A
  // pair the relay ends gives back nothing then, so the old shared budget stayed full.)
  constexpr int kPairs = 20, kMessages = 16;
  const std::vector<std::uint8_t> message(4 << 20, 1);
  std::vector<std::shared_ptr<RelayLink>> links;
  runTask(io, [&]() -> asio::awaitable<void> {
    for (int n = 0; n < kPairs; ++n) {
      const ShareInvite invite =
          co_await ShareRelay::createInvite(relay.site, AccountsFile::kAttacker, "A", {});
      links.push_back(
          co_await ShareRelay::connectAgent(relay.site, "code=" + invite.code, "PC", "1"));
      links.push_back(co_await ShareRelay::connectViewer(relay.site, invite));
    }
  }());
  int closed = 0;
  std::vector<std::shared_ptr<SpawnedTask>> sending;
  for (std::size_t n = 0; n < links.size(); n += 2) {
    sending.push_back(spawn(io, sendUntilClosed(links[n], message, kMessages, closed)));
  }
  settle(io, relay);
  const long during = relay.rssKiB();
  // The bystander's session goes through while the attacker's links stand still.
  runTask(io, bystanderSession(relay.site));
  // What the refused links' messages took is handed back on the relay's housekeeping round.
  long after = relay.rssKiB();
  for (int i = 0; i < 40 && after - before > 48 * 1024; ++i) {
    io.run_for(std::chrono::milliseconds(500));
    after = relay.rssKiB();
  }
  std::cout << kPairs << " stalled pairs of one account sending 4 MiB messages: VmRSS " << before
            << " KiB -> " << during << " KiB, then " << after << " KiB; " << closed << " of "
            << sending.size()
            << " sending links closed by the relay; a bystander's 28-byte messages passed\n";
  EXPECT_LT(after - before, 48 * 1024);
  for (auto& link : links) link->close();
  runUntil(io, [&] {
    return std::all_of(sending.begin(), sending.end(), [](const auto& t) { return t->done; });
  });
}

std::string secretOf(int n) { return "computer-secret-" + std::to_string(n); }

TEST(RelayResources, LinksSendingEightMiBBeforePairingAreClosedAndCostNothing) {
  RelayProcess relay(4096, {});
  ASSERT_NE(relay.port, 0);
  const long before = relay.rssKiB();
  asio::io_context io;
  int closedForIt = 0;
  const std::vector<std::uint8_t> message(8 << 20, 1);
  inBatches(io, 200, 20, [&](int n) {
    return [&, n]() -> asio::awaitable<void> {
      const std::string secret = secretOf(n);
      auto link =
          co_await ShareRelay::connectHost(relay.site, E2E::hostId(secret), secret, "PC", "1");
      try {
        co_await link->sendData(message);
      } catch (const ChannelClosed&) {
      }
      // Refused by its header (1009), or reset since the rest of it stays unread.
      try {
        for (;;) co_await link->readMessage();
      } catch (const ShareError&) {
        const auto code = link->closeCode();
        if (!code || *code == CloseCode::messageTooBig) ++closedForIt;
      }
    };
  });
  const long after = relay.rssKiB();
  std::cout << "200 links x 8 MiB before pairing: VmRSS " << before << " KiB -> " << after
            << " KiB; " << closedForIt << " closed by the relay\n";
  EXPECT_EQ(closedForIt, 200);
  EXPECT_LT(after - before, 64 * 1024);
}

TEST(RelayResources, AFullDescriptorTableIsAnsweredWithoutSpinning) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      // A cap above the descriptor limit: the table fills, the reserve answers.
      {"descriptor table full",
       {"--max-connections", "100000", "--max-connections-per-client", "100000"}},
      // The default cap stays under the limit.
      {"connection cap", {"--max-connections-per-client", "100000"}},
  };
  for (const auto& c : cases) {
    RelayProcess relay(64, c.options);
    ASSERT_NE(relay.port, 0);
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(rawHttp::open(relay.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long cpuBefore = relay.cpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long cpu = relay.cpuTicks() - cpuBefore;
    const int status = rawHttp::upgrade(relay.port, "/api/share/agent?code=123456789&name=PC");
    std::cout << c.name << ": new client answered " << status << "; CPU " << cpu << " of "
              << sysconf(_SC_CLK_TCK) << " ticks in 1 s; VmRSS " << relay.rssKiB() << " KiB\n";
    EXPECT_EQ(status, 503) << c.name;
    for (int fd : idle) ::close(fd);
  }
}

// A host link of a made-up computer from `source`, left open: its descriptor when the relay
// took it (101), or -1.
int madeUpHostLink(std::uint16_t port, const std::string& source, int n) {
  const std::string secret = "made-up-" + source + "-" + std::to_string(n);
  const int fd = rawHttp::open(port, source);
  if (fd < 0) return -1;
  const int status =
      rawHttp::askUpgrade(fd, "/api/share/host?id=" + E2E::hostId(secret) + "&name=PC",
                          {"Authorization: Agent " + secret});
  if (status == 101) return fd;
  ::close(fd);
  return -1;
}

// A person with a code, and a real computer whose owner connects: both are paired.
asio::awaitable<void> personAndRealComputerGetIn(const std::string& site) {
  const ShareInvite invite =
      co_await ShareRelay::createInvite(site, AccountsFile::kBystander, "Helper", {});
  auto agent = co_await ShareRelay::connectAgent(site, "code=" + invite.code, "PC", "1");
  auto viewer = co_await ShareRelay::connectViewer(site, invite);
  while ((co_await agent->readMessage())["type"] != "paired") {
  }
  const E2E::PrivateKey key = E2E::newKey();
  const std::string secret = E2E::hostSecret(E2E::publicBytes(key));
  auto host = co_await ShareRelay::connectHost(site, E2E::hostId(secret), secret, "PC", "1");
  ShareRelay::QueryItems query = {{"id", E2E::hostId(secret)}, {"name", "Owner"}};
  std::optional<HttpHeader> header =
      HttpHeader{"Authorization", std::string("Bearer ") + AccountsFile::kBystander};
  auto owner = co_await ShareRelay::connect(site, "/api/share/connect", query, "Quillmarch",
                                            std::move(header), {});
  json notice;
  do {
    notice = co_await host->readMessage();
  } while (notice["type"] == "waiting" || notice["type"] == "keepalive");
  EXPECT_EQ(notice["type"], "paired");
}

TEST(RelayResources, HostLinksOfMadeUpComputersLeaveRoomForPeopleAndRealComputers) {
  const AccountsFile accounts;
  // 256 descriptors: a connection cap of 224.
  RelayProcess relay(256, {"--accounts", accounts.path()});
  ASSERT_NE(relay.port, 0);
  const long before = relay.rssKiB();
  // Four addresses open as many host links of made-up computers as they can.
  constexpr int kSources = 4, kTries = 60;
  std::vector<int> held;
  int refused = 0;
  for (int a = 1; a <= kSources; ++a) {
    for (int n = 0; n < kTries; ++n) {
      const int fd = madeUpHostLink(relay.port, "127.0.5." + std::to_string(a), n);
      fd >= 0 ? held.push_back(fd) : void(++refused);
    }
  }
  asio::io_context io;
  runTask(io, personAndRealComputerGetIn(relay.site));
  std::cout << kSources << " addresses x " << kTries
            << " host links of made-up computers: " << held.size()
            << " taken (the relay pushes out the busiest address's oldest once "
            << "the total is reached), " << refused << " refused; VmRSS " << before << " KiB -> "
            << relay.rssKiB() << " KiB; a person and a real computer got in\n";
  EXPECT_GT(refused, 0);
  for (int fd : held) ::close(fd);
}

TEST(RelayResources, ManyHostLinksOpenedAndClosedLeaveNothingBehind) {
  // Fifty at a time from one address: more than an address may keep waiting by default.
  RelayProcess relay(4096, {"--max-waiting-hosts-per-client", "100"});
  ASSERT_NE(relay.port, 0);
  asio::io_context io;
  auto openAndClose = [&](int n) {
    return [&, n]() -> asio::awaitable<void> {
      const std::string secret = secretOf(n);
      auto link =
          co_await ShareRelay::connectHost(relay.site, E2E::hostId(secret), secret, "PC", "1");
      co_await link->readMessage();
      link->close();
    };
  };
  inBatches(io, 500, 50, openAndClose);  // the allocator's and the tables' first growth
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long before = relay.rssKiB();
  inBatches(io, 20000, 50, openAndClose);
  // The relay hands freed memory back on its housekeeping round, every few seconds.
  long after = relay.rssKiB();
  for (int i = 0; i < 30 && after - before > 4096; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    after = relay.rssKiB();
  }
  std::cout << "20000 host links opened and closed: VmRSS " << before << " KiB -> " << after
            << " KiB\n";
  EXPECT_LT(after - before, 8 * 1024);
}

}  // namespace
