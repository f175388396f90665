// The relay for a helper's page in a browser, as the real quillmarch-relay program and in
// process: connect tickets in place of the Authorization header a browser's WebSocket cannot
// send, the refusal of other sites' pages, and the page's files served under the relay's origin.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "Process.hpp"
#include "RawHttp.hpp"
#include "RelayFixture.hpp"
#include "ScopedEnvironment.hpp"

namespace {

using json = nlohmann::json;

constexpr const char* kToken = "t0ken-of-helper";
constexpr const char* kOtherToken = "t0ken-of-someone-else";
constexpr const char* kForeign = "Origin: https://evil.example";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string bearer(const char* token) { return std::string("Authorization: Bearer ") + token; }

// The relay program with two accounts, a web folder and further options.
class RelayWeb : public ::testing::Test {
 protected:
  void SetUp() override {
    base = std::filesystem::path(::testing::TempDir()) / ("relay-web-" + std::to_string(getpid()));
    std::filesystem::remove_all(base);
    web = base / "web";
    std::filesystem::create_directories(web / "src" / "proto");
    std::ofstream(web / "index.html") << "<!doctype html><title>page</title>";
    std::ofstream(web / "style.css") << "body{}";
    std::ofstream(web / "src" / "proto" / "relay.js") << "export const x = 1;";
    std::ofstream(web / "worker.mjs") << "export {};";
    std::ofstream(web / "icon.svg") << "<svg/>";
    std::ofstream(web / "icon.png") << "\x89PNG";
    std::ofstream(web / "notes.txt") << "notes";
    std::ofstream(base / "secret.js") << "outside";
    std::filesystem::create_symlink(base / "secret.js", web / "link.js");
    accounts = (base / "accounts.json").string();
    std::ofstream(accounts) << json{{"accounts",
                                     {{{"token", kToken}, {"name", "Helper"}},
                                      {{"token", kOtherToken}, {"name", "Other"}}}}}
                                   .dump();
  }
  void TearDown() override {
    relay.reset();
    std::filesystem::remove_all(base);
  }

  void start(std::vector<std::string> more = {}, bool withWeb = true) {
    std::vector<std::string> args{QUILLMARCH_RELAY, "--accounts", accounts};
    if (withWeb) more.insert(more.begin(), {"--web", web.string()});
    args.insert(args.end(), more.begin(), more.end());
    relay = std::make_unique<Process>(args);
    const std::string first = relay->line();
    ASSERT_EQ(first.rfind("listening on 127.0.0.1:", 0), 0u) << first;
    port = static_cast<std::uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));
  }

  std::string ownOrigin() const { return "Origin: http://127.0.0.1:" + std::to_string(port); }

  // A ticket for `token`, asked for as a page of the relay's own site does.
  std::string ticket(const char* token) {
    const auto answer = rawHttp::post(port, "/api/share/tickets", "", {bearer(token), ownOrigin()});
    EXPECT_EQ(answer.status, 200) << answer.head;
    const json body = json::parse(answer.body, nullptr, false);
    EXPECT_EQ(body.value("expiresIn", 0), 30);
    EXPECT_TRUE(has(answer.head, "Cache-Control: no-store")) << answer.head;
    return body.value("ticket", "");
  }

  std::filesystem::path base, web;
  std::string accounts;
  std::unique_ptr<Process> relay;
  std::uint16_t port = 0;
};

TEST_F(RelayWeb, AConnectTicketSignsInOneUpgradeOfItsOwnAccountOnly) {
  start();
  // The upgrades' Host is 127.0.0.1 without a port, so that is the relay's own origin here.
  const std::string sameSite = "Origin: http://127.0.0.1";
  const std::string connect = "/api/share/connect?id=computer&ticket=";

  // Without a token no ticket; without a ticket (or token) no connection.
  EXPECT_EQ(rawHttp::post(port, "/api/share/tickets", "", {}).status, 401);
  EXPECT_EQ(rawHttp::post(port, "/api/share/tickets", "", {bearer("wrong")}).status, 401);
  EXPECT_EQ(rawHttp::upgrade(port, "/api/share/connect?id=computer", {sameSite}), 401);

  // Taken once (the relay then says the computer is offline on the open link), never again.
  const std::string once = ticket(kToken);
  ASSERT_EQ(once.size(), 43u);
  EXPECT_EQ(rawHttp::upgrade(port, connect + once, {sameSite}), 101);
  EXPECT_EQ(rawHttp::upgrade(port, connect + once, {sameSite}), 401);
  EXPECT_EQ(rawHttp::upgrade(port, connect + "not-a-ticket", {sameSite}), 401);

  // A ticket beside another account's token is refused, and used up by that.
  const std::string helpers = ticket(kToken);
  EXPECT_EQ(rawHttp::upgrade(port, connect + helpers, {bearer(kOtherToken)}), 401);
  EXPECT_EQ(rawHttp::upgrade(port, connect + helpers, {bearer(kToken)}), 401);
  const std::string matching = ticket(kToken);
  EXPECT_EQ(rawHttp::upgrade(port, connect + matching, {bearer(kToken)}), 101);

  // From another site's page a ticket is refused, before it is spent.
  const std::string kept = ticket(kToken);
  EXPECT_EQ(rawHttp::upgrade(port, connect + kept, {kForeign}), 403);
  EXPECT_EQ(rawHttp::upgrade(port, connect + kept, {"Origin: null"}), 403);
  EXPECT_EQ(rawHttp::upgrade(port, connect + kept, {sameSite}), 101);
  // Another site's page cannot get a ticket either.
  EXPECT_EQ(rawHttp::post(port, "/api/share/tickets", "", {bearer(kToken), kForeign}).status, 403);

  // Tickets never reach the log.
  relay->stop();
  std::string logged;
  for (std::string line; !(line = relay->line()).empty();) logged += line + "\n";
  for (const auto& t : {once, helpers, matching, kept}) EXPECT_FALSE(has(logged, t)) << logged;
}

TEST_F(RelayWeb, APageOfAnotherSiteCannotMakeInvitesWithAStoredToken) {
  start();
  const std::string body = R"({"name": "Helper"})";
  const auto mine = rawHttp::post(port, "/api/share/invites", body, {bearer(kToken), ownOrigin()});
  EXPECT_EQ(mine.status, 200) << mine.body;
  EXPECT_FALSE(has(mine.head, "Access-Control-Allow")) << mine.head;
  // The native viewer sends no Origin: unchanged.
  EXPECT_EQ(rawHttp::post(port, "/api/share/invites", body, {bearer(kToken)}).status, 200);
  for (const std::string& origin : {std::string(kForeign), std::string("Origin: null"),
                                    "Origin: https://127.0.0.1:" + std::to_string(port),
                                    "Origin: http://127.0.0.1:" + std::to_string(port + 1)}) {
    const auto answer = rawHttp::post(port, "/api/share/invites", body, {bearer(kToken), origin});
    EXPECT_EQ(answer.status, 403) << origin;
    EXPECT_FALSE(has(answer.body, "code")) << answer.body;
    EXPECT_FALSE(has(answer.head, "Access-Control-Allow")) << answer.head;
  }
  // A browser's upgrades from elsewhere are refused whatever they name; the agent's are not.
  EXPECT_EQ(rawHttp::upgrade(port, "/api/share/agent?code=123456789", {kForeign}), 403);
  EXPECT_EQ(rawHttp::upgrade(port, "/api/share/viewer?id=x&key=y", {kForeign}), 403);
  EXPECT_EQ(rawHttp::upgrade(port, "/api/share/agent?code=123456789"), 404);
}

TEST_F(RelayWeb, WithAPublicSiteOnlyItsOriginIsTheRelaysOwn) {
  start({"--public-site", "https://relay.example.org"});
  const std::string body = R"({"name": "Helper"})";
  EXPECT_EQ(rawHttp::post(port, "/api/share/invites", body, {bearer(kToken), ownOrigin()}).status,
            403);
  EXPECT_EQ(rawHttp::post(port, "/api/share/invites", body,
                          {bearer(kToken), "Origin: https://relay.example.org"})
                .status,
            200);
}

TEST_F(RelayWeb, ThePageIsServedUnderTheRelaysOriginAndNothingOutsideItsFolder) {
  start();
  struct Case {
    std::string target;
    int status;
    std::string type, body;
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html><title>page</title>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html><title>page</title>"},
      {"/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/src/proto/relay.js", 200, "text/javascript; charset=utf-8", "export const x = 1;"},
      {"/worker.mjs", 200, "text/javascript; charset=utf-8", "export {};"},
      {"/icon.svg", 200, "image/svg+xml", "<svg/>"},
      {"/icon.png", 200, "image/png", "\x89PNG"},
      {"/notes.txt", 404, "", ""},
      {"/link.js", 404, "", ""},
      {"/../secret.js", 404, "", ""},
      {"/src/%2e%2e/%2e%2e/secret.js", 404, "", ""},
      {"/src%2f..%2f..%2fsecret.js", 404, "", ""},
      {"/index.html%00.js", 404, "", ""},
      {"/src", 404, "", ""},
      {"/api/share/tickets", 404, "", ""},
  };
  for (const auto& c : cases) {
    const auto answer = rawHttp::get(port, c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_FALSE(has(answer.body, "outside")) << c.target;
    if (c.status != 200) continue;
    EXPECT_EQ(answer.body, c.body) << c.target;
    for (const std::string& header :
         {"Content-Type: " + c.type, std::string("X-Content-Type-Options: nosniff"),
          std::string("Referrer-Policy: no-referrer"),
          std::string("Content-Security-Policy: default-src 'self'; connect-src 'self'")}) {
      EXPECT_TRUE(has(answer.head, header)) << c.target << "\n" << answer.head;
    }
    EXPECT_FALSE(has(answer.head, "Access-Control-Allow")) << answer.head;
  }
  // The invite pages keep their paths.
  EXPECT_TRUE(has(rawHttp::get(port, "/s/abcdefghij").body, "This invite link isn&#39;t valid."));
}

TEST_F(RelayWeb, WithoutWebTheInstalledPageIsServed) {
  const auto installed = base / "root" / "usr" / "share" / "quillmarch-relay" / "web";
  std::filesystem::create_directories(installed);
  std::ofstream(installed / "index.html") << "installed page";
  {
    const ScopedEnvironment root("QUILLMARCH_ROOT", (base / "root").string());
    start({}, false);
  }
  EXPECT_EQ(rawHttp::get(port, "/").body, "installed page");
  EXPECT_EQ(rawHttp::get(port, "/index.html").status, 200);
}

// Expiry needs no waiting in process: a ticket with no lifetime is stale at its first use.
class RelayTicketExpiry : public RelayFixture {};

TEST_F(RelayTicketExpiry, AnExpiredTicketIsRefusedAndLeavesNothingBehind) {
  RelayServerOptions options;
  options.ticketLifetime = std::chrono::milliseconds(0);
  startRelay(options);
  const auto port = static_cast<std::uint16_t>(std::stoi(site.substr(site.rfind(':') + 1)));
  const auto answer = rawHttp::post(port, "/api/share/tickets", "", {bearer(RelayFixture::kToken)});
  ASSERT_EQ(answer.status, 200);
  const std::string ticket = json::parse(answer.body).value("ticket", "");
  EXPECT_EQ(relayTables().tickets, 1u);
  EXPECT_EQ(rawHttp::upgrade(port, "/api/share/connect?id=computer&ticket=" + ticket), 401);
  EXPECT_EQ(relayTables().tickets, 0u);
  EXPECT_EQ(relayTables().ticketAccounts, 0u);
}

}  // namespace
