#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "relay/RelayLink.hpp"

// An invite as the service made it: what the person at the computer types or opens (code,
// link) and what the viewer shows the relay to be paired with them (id, viewer key).
struct ShareInvite {
  std::string id;
  std::string code;
  std::string link;
  std::string viewerKey;
  std::int64_t expiresIn = 0;
  friend bool operator==(const ShareInvite&, const ShareInvite&) = default;

  // The code in groups of three, for reading aloud.
  std::string codeForReading() const;
};

namespace ShareRelay {

// Asks the service for a new invite (POST api/share/invites under the site). A service that
// has not begun to answer within `timeouts.answer` counts as unreachable.
boost::asio::awaitable<ShareInvite> createInvite(std::string site, std::string deviceToken,
                                                 std::string name,
                                                 std::optional<std::string> purpose,
                                                 HttpTimeouts timeouts = {});

// Joins the relay as the viewer of an invite; the relay's first message is pending.
boost::asio::awaitable<std::shared_ptr<RelayLink>> connectViewer(std::string site,
                                                                 ShareInvite invite);

// The invite URL for a site: its path with the components "api/share/invites" appended.
std::optional<std::string> inviteUrl(const std::string& site);

}  // namespace ShareRelay
