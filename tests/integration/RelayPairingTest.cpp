// The two sides of an invite joining the development relay at the same moment: the relay must
// pair them exactly once, whichever of the two reaches it first.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "RelayFixture.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr int kInvites = 100;

class RelayPairing : public RelayFixture {
 protected:
  // What one side of one invite saw, message by message, or how it failed.
  struct Seen {
    std::vector<std::string> types;
    std::string failure;
  };

  // One side's life: it joins, reads the relay's notices, then sends its own message and reads
  // the partner's. A second "paired" would stand where the partner's message must be.
  asio::awaitable<void> side(std::function<asio::awaitable<std::shared_ptr<RelayLink>>()> join,
                             const char* mine, const char* theirs, int invite, Seen& seen) {
    std::shared_ptr<RelayLink> link;
    try {
      link = co_await join();
      for (int i = 0; i < 2; ++i) {
        const json notice = co_await link->readMessage();
        seen.types.push_back(notice.value("type", "(none)"));
      }
      const json hello = {{"type", mine}, {"invite", invite}};
      co_await link->send(hello);
      const json got = co_await link->readMessage();
      seen.types.push_back(got.value("type", "(none)"));
      if (got.value("type", "") == theirs && got.value("invite", -1) != invite) {
        seen.types.back() += " of another invite";
      }
    } catch (const std::exception& e) {
      seen.failure = e.what();
    }
    if (link) link->close();
  }
};

TEST_F(RelayPairing, TwoSidesJoiningAtOnceArePairedExactlyOnce) {
  startRelay();
  std::vector<ShareInvite> invites(kInvites);
  runTask(io, [&]() -> asio::awaitable<void> {
    for (auto& invite : invites) {
      invite = co_await ShareRelay::createInvite(site, kToken, "Helper", std::nullopt);
    }
  }());

  // Every agent and every viewer is started before any of them runs, so both sides of each
  // invite reach the relay together.
  std::vector<Seen> agents(kInvites), viewers(kInvites);
  std::vector<std::shared_ptr<SpawnedTask>> tasks;
  for (int i = 0; i < kInvites; ++i) {
    const ShareInvite& invite = invites[static_cast<std::size_t>(i)];
    auto joinAsAgent = [this, invite] {
      return ShareRelay::connectAgent(site, "code=" + invite.code, "Test Computer", "1.0");
    };
    auto joinAsViewer = [this, invite] { return ShareRelay::connectViewer(site, invite); };
    tasks.push_back(spawn(io, side(joinAsAgent, "from-agent", "from-viewer", i,
                                   agents[static_cast<std::size_t>(i)])));
    tasks.push_back(spawn(io, side(joinAsViewer, "from-viewer", "from-agent", i,
                                   viewers[static_cast<std::size_t>(i)])));
  }
  runUntil(io, [&] {
    return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t->done; });
  });

  // Deviations are counted by what was seen, so a failure names its kind and how often.
  const std::vector<std::string> agentWants = {"waiting", "paired", "from-viewer"};
  const std::vector<std::string> viewerWants = {"waiting", "paired", "from-agent"};
  std::map<std::string, int> deviations;
  auto check = [&](const char* who, const Seen& seen, const std::vector<std::string>& wants) {
    if (!seen.failure.empty()) {
      ++deviations[std::string(who) + " failed: " + seen.failure];
    } else if (seen.types != wants) {
      std::string sequence;
      for (const auto& type : seen.types) sequence += " " + type;
      ++deviations[std::string(who) + " saw" + sequence];
    }
  };
  for (int i = 0; i < kInvites; ++i) {
    check("agent", agents[static_cast<std::size_t>(i)], agentWants);
    check("viewer", viewers[static_cast<std::size_t>(i)], viewerWants);
  }
  std::string report;
  for (const auto& [what, count] : deviations)
    report += std::to_string(count) + " x " + what + "\n";
  EXPECT_TRUE(deviations.empty()) << report;
}

}  // namespace
