// The relay's Beast-free pieces for pages in a browser: the connect-ticket store, the origin
// comparison, and the web folder's choice of files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "ConnectTickets.hpp"
#include "SiteOrigin.hpp"
#include "WebFolder.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = ConnectTickets::Clock;

// The small defaults let a test reach both caps with few tickets: three for one account plus one
// each for two others make the total of five. The life of 30 seconds is what the 31-second steps
// below overrun.
ConnectTickets::Limits limits(std::size_t perAccount = 3, std::size_t total = 5) {
  return {30s, perAccount, total};
}

// The tests pass the time in with each call, so expiry is checked without waiting.
TEST(ConnectTickets, ATicketNamesItsAccountOnceAndNeverAfterItExpires) {
  ConnectTickets tickets(limits());
  const auto t0 = Clock::now();
  ConnectTickets::Refusal refusal{};
  const auto a = tickets.issue("token-a", t0, refusal);
  const auto b = tickets.issue("token-b", t0, refusal);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // 32 random bytes as unpadded URL-safe Base64: at least 128 bits, safe in a query.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);

  EXPECT_EQ(tickets.redeem(*a, t0 + 1s), "token-a");
  EXPECT_EQ(tickets.redeem(*a, t0 + 1s), std::nullopt);  // used
  EXPECT_EQ(tickets.redeem("unknown", t0), std::nullopt);
  // One second past the 30-second life. This failed try also removes the ticket, which is why the
  // next redeem fails although its time, t0, lies within the life.
  EXPECT_EQ(tickets.redeem(*b, t0 + 31s), std::nullopt);  // expired
  EXPECT_EQ(tickets.redeem(*b, t0), std::nullopt);        // and gone with its first try
  // Used and expired tickets must both leave the store, and the per-account records must go with
  // them, or the store would grow with each new account.
  EXPECT_EQ(tickets.size(), 0u);
  EXPECT_EQ(tickets.accounts(), 0u);
}

TEST(ConnectTickets, OpenTicketsAreCappedPerAccountAndInTotalAndExpireLazily) {
  ConnectTickets tickets(limits());
  const auto t0 = Clock::now();
  ConnectTickets::Refusal refusal{};
  std::set<std::string> issued;
  for (int i = 0; i < 3; ++i) issued.insert(tickets.issue("a", t0, refusal).value());
  EXPECT_EQ(issued.size(), 3u);
  // Only three of the five places are taken here, so the refusal can come only from the account's
  // own cap.
  EXPECT_FALSE(tickets.issue("a", t0, refusal));
  EXPECT_EQ(refusal, ConnectTickets::Refusal::tooManyForAccount);
  ASSERT_TRUE(tickets.issue("b", t0, refusal));
  ASSERT_TRUE(tickets.issue("c", t0, refusal));
  // Account d holds no ticket, so only the total, 3 + 1 + 1 = 5, can refuse it.
  EXPECT_FALSE(tickets.issue("d", t0, refusal));
  EXPECT_EQ(refusal, ConnectTickets::Refusal::tooManyInTotal);

  // A used ticket makes room for its account at once.
  EXPECT_EQ(tickets.redeem(*issued.begin(), t0), "a");
  // The redeem left two tickets for a and four in all, so this one fits under both caps and fills
  // the store again.
  EXPECT_TRUE(tickets.issue("a", t0, refusal));

  // Expired ones go at the next issue, leaving nothing behind.
  const auto later = t0 + 31s;
  // The store was full with five tickets, so d gets one only because issuing first drops those
  // past their life. The one left is d's own.
  ASSERT_TRUE(tickets.issue("d", later, refusal));
  EXPECT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets.accounts(), 1u);
  tickets.expire(later + 31s);
  EXPECT_EQ(tickets.size(), 0u);
  EXPECT_EQ(tickets.accounts(), 0u);
}

TEST(SiteOrigin, OriginsAreNormalisedAndOnlyTheOwnOneIsAllowed) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  // Scheme and host come out in lower case, the scheme's default port goes, and so do path and
  // query. Another scheme, user information, an empty host, a port outside 1 to 65535 or with a
  // letter in it, and an unclosed bracket give no origin at all.
  const Case cases[] = {
      {"https://Relay.Example.org", "https://relay.example.org"},
      {"https://relay.example.org:443/help/", "https://relay.example.org"},
      {"HTTP://127.0.0.1:80", "http://127.0.0.1"},
      {"http://127.0.0.1:8080?x", "http://127.0.0.1:8080"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://[::1]", "http://[::1]"},
      {"ws://relay.example.org", std::nullopt},
      {"https://user@relay.example.org", std::nullopt},
      {"https://:443", std::nullopt},
      {"https://relay.example.org:99999", std::nullopt},
      {"https://relay.example.org:0", std::nullopt},
      {"https://relay.example.org:8x", std::nullopt},
      {"https://[::1", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(siteOrigin::of(c.url), c.origin) << c.url;

  // A configured address wins over the host in the last argument and is cut down to its origin.
  // Without one, the origin is built from that host, and the third argument chooses between http
  // and https.
  const auto given = siteOrigin::own("https://relay.example.org/help", true, false, "10.0.0.1");
  EXPECT_EQ(given, "https://relay.example.org");
  EXPECT_EQ(siteOrigin::own("", false, false, "127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(siteOrigin::own("", false, true, "relay.example.org"), "https://relay.example.org");
  EXPECT_EQ(siteOrigin::own("", false, false, "evil@127.0.0.1"), std::nullopt);
  EXPECT_EQ(siteOrigin::own("", false, false, ""), std::nullopt);

  EXPECT_TRUE(siteOrigin::allowed("", given));  // no browser
  EXPECT_TRUE(siteOrigin::allowed("https://relay.example.org", given));
  // The incoming origin is normalised before the comparison, so capitals and a default port don't
  // matter.
  EXPECT_TRUE(siteOrigin::allowed("https://RELAY.example.org:443", given));
  // The entries differ in host, scheme, port, a longer host name that merely begins with the own
  // one, or an added path. The last is refused although siteOrigin::of would reduce it to the own
  // origin.
  for (const char* foreign :
       {"https://evil.example", "http://relay.example.org", "https://relay.example.org:8443",
        "https://relay.example.org.evil.example", "null", "https://relay.example.org/path"}) {
    EXPECT_FALSE(siteOrigin::allowed(foreign, given)) << foreign;
  }
  // When the own origin is unknown, an origin that is sent can't match, so it is refused.
  EXPECT_FALSE(siteOrigin::allowed("https://relay.example.org", std::nullopt));
}

// Builds a real folder tree for each test, with the process id in its name so that parallel runs
// don't share one.
class WebFolderFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    base = std::filesystem::path(::testing::TempDir()) / ("web-folder-" + std::to_string(getpid()));
    // A leftover tree would make create_symlink throw, because the links would already exist.
    std::filesystem::remove_all(base);
    root = base / "web";
    std::filesystem::create_directories(root / "src" / "proto");
    std::ofstream(root / "index.html") << "<!doctype html>";
    std::ofstream(root / "src" / "proto" / "e2e.js") << "export {}";
    // The outside files really exist, so a refused path that climbs or follows a link to them is
    // not refused merely for want of a file.
    std::ofstream(base / "secret.js") << "outside";
    std::filesystem::create_directories(base / "elsewhere");
    std::ofstream(base / "elsewhere" / "x.js") << "outside";
    std::filesystem::create_symlink(base / "secret.js", root / "link.js");
    std::filesystem::create_symlink(base / "elsewhere", root / "linked");
    // The folder and the pipe carry a .js name, so the name alone can't rule them out. A plain
    // blocking open of a pipe without a writer would hang the test.
    std::filesystem::create_directories(root / "folder.js");
    ::mkfifo((root / "pipe.js").c_str(), 0600);
    { std::ofstream big(root / "big.js"); }
    std::filesystem::resize_file(root / "big.js", WebFolder::kMaxFileSize + 1);  // sparse
  }
  void TearDown() override { std::filesystem::remove_all(base); }

  std::filesystem::path base, root;
};

TEST_F(WebFolderFiles, OnlyPlainPathsToRegularFilesOfKnownTypesInsideTheFolderOpen) {
  const WebFolder folder(root.string());
  struct Case {
    std::string path;
    std::string type;  // empty: refused
  };
  // The entry with the null byte gives its length, 11 + 1 + 3 = 15, so that the string keeps what
  // follows the null. It ends in .js, yet a C call would see only /index.html.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/index.html", "text/html; charset=utf-8"},
      {"/src/proto/e2e.js", "text/javascript; charset=utf-8"},
      {"/src/proto/../../../secret.js", ""},
      {"/../secret.js", ""},
      {"/src/./proto/e2e.js", ""},
      {"//index.html", ""},
      {"/src//proto/e2e.js", ""},
      {"/src/proto/", ""},
      {"/link.js", ""},
      {"/linked/x.js", ""},
      {"/folder.js", ""},
      {"/pipe.js", ""},
      {"/big.js", ""},
      {std::string("/index.html\0.js", 15), ""},
      {"/src\\proto\\e2e.js", ""},
      {"/.hidden.js", ""},
      {"index.html", ""},
      {"/a/b/c/d/e/f/g/h/i/j.js", ""},
  };
  for (const auto& c : cases) {
    // An opened file hands over its descriptor, which the loop has to close itself.
    const auto file = folder.open(c.path);
    EXPECT_EQ(file.has_value(), !c.type.empty()) << c.path;
    if (!file) continue;
    EXPECT_EQ(file->contentType, c.type) << c.path;
    ::close(file->fd);
  }
  // A missing folder doesn't fail on construction; opening is what gives nothing.
  EXPECT_FALSE(WebFolder((base / "missing").string()).open("/"));

  // The type is judged from the name alone, as none of these files exist. Only the last extension
  // counts, so a.js.map is not a script, and a bare .js has no type.
  for (const auto& [name, type] : std::initializer_list<std::pair<const char*, const char*>>{
           {"a.html", "text/html; charset=utf-8"},
           {"a.js", "text/javascript; charset=utf-8"},
           {"a.mjs", "text/javascript; charset=utf-8"},
           {"a.css", "text/css; charset=utf-8"},
           {"a.svg", "image/svg+xml"},
           {"a.png", "image/png"},
           {"a.txt", ""},
           {"package.json", ""},
           {"a.js.map", ""},
           {".js", ""}}) {
    EXPECT_EQ(WebFolder::contentType(name), type) << name;
  }
}

}  // namespace
