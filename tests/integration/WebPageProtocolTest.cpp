// The helper's web page's protocol modules (run under Node) against this library's agent side
// through the development relay: an invite secured with the agent's own handshake, and an
// installed computer's own gate. Together with the cross-check of the primitives, this shows
// that the page and the agent speak the same wire.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Process.hpp"
#include "RelayFixture.hpp"
#include "base/Bytes.hpp"
#include "unattended/Unattended.hpp"
#include "unattended/UnattendedGate.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr const char* kPassword = "correct horse battery";

// The script's lines until it ends, then its exit status.
struct ScriptRun {
  std::vector<std::string> lines;
  int status = -1;
};

ScriptRun readToEnd(Process& script) {
  ScriptRun run;
  for (std::string line = script.line(); !line.empty(); line = script.line()) {
    run.lines.push_back(line);
  }
  if (script.pid > 0) {
    int status = -1;
    waitpid(script.pid, &status, 0);
    script.pid = -1;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return run;
}

// The script's lines until it ends, while `io` keeps running: our links' closes and writes
// only go out when it does.
ScriptRun finish(asio::io_context& io, Process& script) {
  std::atomic<bool> done = false;
  ScriptRun run;
  std::thread reader([&] {
    run = readToEnd(script);
    done = true;
  });
  const pid_t pid = script.pid;
  try {
    runUntil(io, [&] { return done.load(); });
  } catch (...) {
    // A script that hangs is ended (it is ours), so that its reader can finish.
    if (pid > 0) kill(pid, SIGTERM);
    reader.join();
    throw;
  }
  reader.join();
  return run;
}

class WebPageProtocol : public RelayFixture {};

TEST_F(WebPageProtocol, AnInviteSecuresWithTheAgentsHandshakeAndCarriesTheSession) {
  startRelay();
  ShareInvite invite;
  runTask(io, [&]() -> asio::awaitable<void> {
    invite = co_await ShareRelay::createInvite(site, kToken, "Helper", std::nullopt);
  }());
  Process page({"node", WEB_VIEWER_SCRIPT, "invite", site, invite.id, invite.viewerKey});

  std::shared_ptr<RelayLink> agent;
  runTask(io, [&]() -> asio::awaitable<void> {
    agent = co_await ShareRelay::connectAgent(site, "code=" + invite.code, "Test Computer", "1.0");
    while ((co_await agent->readMessage())["type"] != "paired") {
    }
    co_await agent->secureAsAgent(nullptr);
    // (Named, not temporaries: GCC 12 mishandles temporaries held across a co_await.)
    const json allow = {{"type", "allow"}};
    co_await agent->send(allow);
    const std::string hello = "hello from the agent";
    co_await agent->sendData(bytes::of(hello));
  }());
  std::string received;
  runTask(io, [&]() -> asio::awaitable<void> {
    while (received.size() < 19) {
      auto chunk = co_await agent->receiveData();
      if (!chunk) break;
      received.append(chunk->begin(), chunk->end());
    }
    agent->close();
  }());
  const ScriptRun run = finish(io, page);
  ASSERT_EQ(run.status, 0) << testing::PrintToString(run.lines);
  const std::vector<std::string> expected = {"check: " + agent->checkCode().value_or("none"),
                                             "allowed", "got: hello from the agent",
                                             "ended: The session ended."};
  EXPECT_EQ(run.lines, expected);
  EXPECT_EQ(received, "hello from the page");
}

TEST_F(WebPageProtocol, AnInstalledComputersGateAdmitsOnlyTheRightPassword) {
  startRelay();
  struct Case {
    const char* password;
    bool admitted;
  };
  for (const Case c : {Case{kPassword, true}, Case{"a wrong password", false}}) {
    SCOPED_TRACE(c.password);
    const InstalledAgentConfig config =
        Unattended::newConfig(Unattended::makeVerifier(kPassword), "helper@example.com", "Helper");
    UnattendedGate gate(config);
    bool waiting = false;
    std::optional<UnattendedGate::Result> result;
    std::string hostCheck;
    // Named: the coroutine refers to the lambda's captures for as long as it runs.
    auto daemon = [&]() -> asio::awaitable<void> {
      auto [link, paired] = co_await pairedHostLink(config, waiting);
      hostCheck = link->checkCode().value_or("");
      result = co_await gate.check(link, paired);
      if (result->allowed) {
        const std::string pixels = "pixels";
        co_await link->sendData(bytes::of(pixels));
        while (co_await link->receiveData()) {
        }
      }
    };
    auto host = spawn(io, daemon());
    runUntil(io, [&] { return waiting || host->done; });
    Process page({"node", WEB_VIEWER_SCRIPT, "connect", site, kToken, config.hostId, c.password});
    runUntil(io, [&] { return host->done; });
    host->get();
    const ScriptRun run = finish(io, page);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->allowed, c.admitted);
    if (c.admitted) {
      EXPECT_EQ(run.status, 0);
      const std::vector<std::string> expected = {"check: " + hostCheck, "got: pixels"};
      EXPECT_EQ(run.lines, expected);
    } else {
      EXPECT_EQ(run.status, 1);
      const std::vector<std::string> expected = {"error: Wrong password for this computer."};
      EXPECT_EQ(run.lines, expected);
    }
  }
}

}  // namespace
