// The page a person's browser gets for an invite link, fetched over HTTP from the development
// relay: a live invite, an expired one, an unknown one, and the agent's download beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "InvitePage.hpp"
#include "RawHttp.hpp"
#include "RelayFixture.hpp"

namespace asio = boost::asio;

namespace {

class RelayInvitePage : public RelayFixture {
 protected:
  void SetUp() override {
    folder =
        std::filesystem::temp_directory_path() / ("relay-downloads-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "sub");
    std::ofstream(folder / "quillmarch-agent_1.0_amd64.deb") << "the package";
    std::ofstream(folder / "notes.txt") << "notes";
    // A link to a file outside the folder, newer than the package: never offered nor served.
    std::filesystem::create_symlink("/etc/hostname", folder / "quillmarch-agent_9.9_amd64.deb");
  }
  void TearDown() override {
    RelayFixture::TearDown();
    std::filesystem::remove_all(folder);
  }

  std::uint16_t port() const {
    return static_cast<std::uint16_t>(std::stoi(site.substr(site.rfind(':') + 1)));
  }

  ShareInvite newInvite() {
    ShareInvite invite;
    runTask(io, [&]() -> asio::awaitable<void> {
      invite = co_await ShareRelay::createInvite(site, kToken, "Helper", {});
    }());
    return invite;
  }

  std::filesystem::path folder;
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(RelayInvitePage, LiveExpiredAndUnknownLinksAnswerAPageThatSaysSo) {
  RelayServerOptions options;
  options.downloads = folder.string();
  startRelay(options);
  const ShareInvite invite = newInvite();
  const auto live = rawHttp::get(port(), "/s/" + invite.id);
  EXPECT_EQ(live.status, 200);
  EXPECT_TRUE(has(live.head, "Content-Type: text/html; charset=utf-8")) << live.head;
  EXPECT_TRUE(has(live.head, "Content-Security-Policy: default-src 'none'")) << live.head;
  const std::string grouped =
      invite.code.substr(0, 3) + " " + invite.code.substr(3, 3) + " " + invite.code.substr(6, 3);
  for (const std::string& part :
       {std::string("Helper wants to help you"), grouped,
        "href=\"quillmarch:?join=" + invite.id + "\"", std::string(">Open Quillmarch Agent<"),
        std::string("href=\"../downloads/quillmarch-agent_1.0_amd64.deb\""),
        std::string("name=\"viewport\"")}) {
    EXPECT_TRUE(has(live.body, part)) << part;
  }
  // Nothing from elsewhere: no address with a scheme, no script.
  for (const char* outside : {"http:", "https:", "//", "<script", "src="}) {
    EXPECT_FALSE(has(live.body, outside)) << outside;
  }

  // The same link under a site served from a path.
  EXPECT_EQ(rawHttp::get(port(), "/help/s/" + invite.id).status, 200);

  const auto unknown = rawHttp::get(port(), "/s/abcdefghij");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(has(unknown.body, "This invite link isn&#39;t valid.")) << unknown.body;
  EXPECT_FALSE(has(unknown.body, "quillmarch:"));
  TearDown();

  options.inviteLifetime = std::chrono::seconds(0);  // expired as soon as it is made
  startRelay(options);
  const ShareInvite gone = newInvite();
  const auto expired = rawHttp::get(port(), "/s/" + gone.id);
  EXPECT_EQ(expired.status, 410);
  EXPECT_TRUE(has(expired.body, "This invite has expired.")) << expired.body;
  EXPECT_FALSE(has(expired.body, gone.code));
}

TEST_F(RelayInvitePage, OnlyRegularFilesOfTheDownloadsFolderAreServed) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/downloads/quillmarch-agent_1.0_amd64.deb", 200, "the package"},
      {"/downloads/notes.txt", 200, "notes"},
      {"/downloads/quillmarch-agent_9.9_amd64.deb", 404, ""},  // a link
      {"/downloads/sub", 404, ""},
      {"/downloads/..%2fetc%2fhostname", 404, ""},
      {"/downloads/%2e%2e", 404, ""},
      {"/downloads/sub%2f..%2fnotes.txt", 404, ""},
      {"/downloads/.hidden", 404, ""},
  };
  std::ofstream(folder / ".hidden") << "hidden";
  RelayServerOptions options;
  options.downloads = folder.string();
  startRelay(options);
  for (const auto& c : cases) {
    const auto answer = rawHttp::get(port(), c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.body) << c.target;
      EXPECT_TRUE(has(answer.head, "Content-Disposition: attachment")) << answer.head;
    }
  }
  TearDown();
  // Without a downloads folder the page offers no download and nothing is served.
  startRelay();
  const ShareInvite invite = newInvite();
  EXPECT_FALSE(has(rawHttp::get(port(), "/s/" + invite.id).body, "downloads/"));
  EXPECT_EQ(rawHttp::get(port(), "/downloads/notes.txt").status, 404);
}

TEST_F(RelayInvitePage, UnknownLinksAreCountedPerClientApartFromCodes) {
  startRelay();
  int pages = 0;
  while (rawHttp::get(port(), "/s/abcdefghij", "127.0.6.1").status == 404 && pages < 100) ++pages;
  EXPECT_EQ(pages, 20);
  EXPECT_EQ(rawHttp::get(port(), "/s/abcdefghij", "127.0.6.1").status, 429);
  // Another client, and a code typed from the same one, are not held back by it.
  EXPECT_EQ(rawHttp::get(port(), "/s/abcdefghij", "127.0.6.2").status, 404);
  EXPECT_EQ(rawHttp::upgrade(port(), "/api/share/agent?code=000000000&name=PC", {}, "127.0.6.1"),
            404);
}

TEST(InvitePageText, NamesFromAccountsAreEscaped) {
  const std::string html =
      invitePage::live({"<b>Ada</b> & \"Co\" 'x'", "482913507", "AbCdEfGh23", std::nullopt});
  EXPECT_TRUE(
      has(html, "&lt;b&gt;Ada&lt;/b&gt; &amp; &quot;Co&quot; &#39;x&#39; wants to help you"));
  EXPECT_FALSE(has(html, "<b>"));
  EXPECT_TRUE(has(html, "482 913 507"));
  EXPECT_FALSE(has(html, "downloads/"));
}

}  // namespace
