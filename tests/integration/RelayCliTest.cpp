// quillmarch-relay as scripts start it: the first line says where it listens, and a link
// opened there is answered.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "Process.hpp"
#include "Tasks.hpp"
#include "relay/ShareInvite.hpp"
#include "relay/ShareRelay.hpp"

namespace {

TEST(RelayCli, ListensWhereItSaysAndAnswersInvites) {
  const std::string accounts = ::testing::TempDir() + "relay-accounts.json";
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the relay starts; its token must match the one passed to createInvite below.
  std::ofstream(accounts)
      << R"({"accounts": [{"token": "t0ken", "name": "Helper", "email": "h@example.com", "provider": "google"}]})";
  Process relay({QUILLMARCH_RELAY, "--accounts", accounts});
  ASSERT_GT(relay.pid, 0);
  const std::string first = relay.line();
  const std::string prefix = "listening on 127.0.0.1:";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  const std::string site = "http://" + first.substr(std::string("listening on ").size());

  boost::asio::io_context io;
  // Declared outside the coroutine, which fills it by reference, because the link and code are
  // checked after it ends.
  ShareInvite invite;
  runTask(io, [&]() -> boost::asio::awaitable<void> {
    invite = co_await ShareRelay::createInvite(site, "t0ken", "Helper", std::nullopt);
    auto agent = co_await ShareRelay::connectAgent(site, "link=" + invite.id, "PC", "1");
    const auto waiting = co_await agent->readMessage();
    // No viewer has joined this invite, so the agent's first message is that it waits.
    EXPECT_EQ(waiting["type"], "waiting");
    agent->close();
  }());
  EXPECT_EQ(invite.link, site + "/s/" + invite.id);
  // Its log names what happened, never the code, key or token.
  const std::string logged = relay.line();
  EXPECT_EQ(logged, "invite created");
  // An empty code would fail here too, since find then returns 0.
  EXPECT_EQ(logged.find(invite.code), std::string::npos);
  const int status = relay.stop();
  // A relay ended by a signal fails WIFEXITED, so it must exit by itself with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(RelayCli, HelpVersionAndBadOptions) {
  auto [help, helpStatus] = runToEnd({QUILLMARCH_RELAY, "--help"});
  EXPECT_EQ(helpStatus, 0);
  EXPECT_NE(help.find("usage: quillmarch-relay"), std::string::npos);
  auto [version, versionStatus] = runToEnd({QUILLMARCH_RELAY, "--version"});
  EXPECT_EQ(versionStatus, 0);
  EXPECT_EQ(version.rfind("quillmarch-relay ", 0), 0u);
  // Each bad command line must end with status 2; its output is not compared.
  EXPECT_EQ(runToEnd({QUILLMARCH_RELAY, "--listen", "nonsense"}).second, 2);
  EXPECT_EQ(runToEnd({QUILLMARCH_RELAY, "--tls-cert", "x.pem"}).second, 2);
  EXPECT_EQ(runToEnd({QUILLMARCH_RELAY, "--bogus", "1"}).second, 2);
}

}  // namespace
