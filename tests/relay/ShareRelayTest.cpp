/*
 * Pins down the text handling of the relay client by comparing its results with literal strings,
 * without opening a connection. The cases follow what a user may paste through to a join query,
 * and a site's address through to the host shown and the URLs requested. The tests share no state,
 * so their order does not matter.
 */
#include "relay/ShareRelay.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "relay/ShareInvite.hpp"

namespace {

// A code is nine digits however they are grouped, but with at most one separator between two
// digits: "482  913 507" fails on its double space. A link id is ten characters, so eleven are
// refused, as is the id containing 0. The file name's prefix is case-sensitive, and a link wins
// over a code in the same text.
TEST(ShareRelay, JoinQueries) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> join;
  };
  for (const Case& c : {
           Case{"482 913 507", "code=482913507"},
           Case{"482-913-507", "code=482913507"},
           Case{"482913507", "code=482913507"},
           Case{"Code: 4 8 2 9 1 3 5 0 7", "code=482913507"},
           Case{"48 2913 507", "code=482913507"},
           Case{"4829135071", std::nullopt},
           Case{"482  913 507", std::nullopt},
           Case{"482 - 913 507", std::nullopt},
           Case{"https://share.quillmarch.example/s/AbCdEfGh23", "link=AbCdEfGh23"},
           Case{"https://share.quillmarch.example/s/AbCdEfGh234", std::nullopt},
           Case{"https://share.quillmarch.example/s/AbCdEfGh20", std::nullopt},
           Case{"Quillmarch-Agent-AbCdEfGh23.dmg", "link=AbCdEfGh23"},
           Case{"Quillmarch-Agent_AbCdEfGh23", "link=AbCdEfGh23"},
           Case{"Quillmarch-Agent AbCdEfGh23 (1).zip", "link=AbCdEfGh23"},
           Case{"quillmarch-agent-AbCdEfGh23.dmg", std::nullopt},
           Case{"https://x.example/download?join=AbCdEfGh23&ref=mail", "link=AbCdEfGh23"},
           Case{"call 482 913 507 or open https://x.example/s/AbCdEfGh23", "link=AbCdEfGh23"},
           Case{"   \t ", std::nullopt},
           Case{std::nullopt, std::nullopt},
           Case{"\n482913507", "code=482913507"},
       }) {
    EXPECT_EQ(ShareRelay::joinQuery(c.text), c.join) << c.text.value_or("(none)");
  }
}

// Sentences name the host actually used: the built-in name only for the built-in site.
TEST(ShareRelay, SiteHostNames) {
  // Path and query are dropped, while the port and IPv6 brackets stay. Text that is no URL is
  // shown as it came, cut after 64 characters with an ellipsis.
  struct Case {
    std::string site;
    std::string host;
  };
  for (const Case& c : {
           Case{ShareRelay::defaultSite(), ShareRelay::serviceHostName()},
           Case{"http://127.0.0.1:1", "127.0.0.1:1"},
           Case{"https://relay.example/some/path?x=1", "relay.example"},
           Case{"http://[::1]:8080", "[::1]:8080"},
           Case{"nonsense", "nonsense"},
           Case{std::string(100, 'x'), std::string(64, 'x') + "…"},
       }) {
    EXPECT_EQ(ShareRelay::siteHostName(c.site), c.host) << c.site;
  }
}

// Only the nine-digit text is grouped in threes; those of eight and ten digits come back
// unchanged.
TEST(ShareRelay, FormatCode) {
  EXPECT_EQ(ShareRelay::formatCode("482913507"), "482 913 507");
  EXPECT_EQ(ShareRelay::formatCode("48291350"), "48291350");
  EXPECT_EQ(ShareRelay::formatCode("4829135071"), "4829135071");
}

TEST(ShareRelay, EndpointUrls) {
  // The site's own path and query give way to the endpoint's, and http becomes ws. In values, a
  // space turns into %20 and & into %26, while the apostrophe stays.
  EXPECT_EQ(
      ShareRelay::endpointUrl("http://relay.example:8080/some/path?x=1", "/api/share/agent",
                              {{"code", "482913507"}, {"name", "Anna's Mac & more"}}),
      "ws://relay.example:8080/api/share/agent?code=482913507&name=Anna's%20Mac%20%26%20more");
  EXPECT_EQ(ShareRelay::endpointUrl("https://relay.example", "/api/share/host", {{"id", "x"}}),
            "wss://relay.example/api/share/host?id=x");
  EXPECT_EQ(ShareRelay::endpointUrl("ftp://relay.example", "/p", {}), "wss://relay.example/p");
  EXPECT_EQ(ShareRelay::endpointUrl("not a url", "/p", {}), std::nullopt);
  // Unlike endpointUrl, inviteUrl keeps the site's base path, and a trailing slash there does not
  // become a double one.
  EXPECT_EQ(ShareRelay::inviteUrl("https://relay.example/base/"),
            "https://relay.example/base/api/share/invites");
  EXPECT_EQ(ShareRelay::inviteUrl("https://relay.example"),
            "https://relay.example/api/share/invites");
}

}  // namespace
