#pragma once

#include <optional>
#include <string>
#include <string_view>

// The origin checks that keep pages of other sites away from the relay's API: a browser names
// the page's origin in an Origin header on every WebSocket upgrade and every fetch POST, and
// the relay takes such requests only from its own site. Programs that are no browser (the
// agent, the native viewer) send no Origin and are not affected. Pure functions; any thread.
namespace siteOrigin {

// The origin of an http or https URL, normalised: "scheme://host[:port]" with scheme and host
// in lower case and the scheme's default port left out. None for any other scheme, a URL with
// user information, an empty host or a bad port.
std::optional<std::string> of(std::string_view url);

// The relay's own origin: that of its public site when one was given, otherwise the Host the
// request was sent to under the scheme the relay speaks. None when that is no origin.
std::optional<std::string> own(std::string_view publicSite, bool siteGiven, bool tls,
                               std::string_view host);

// True when a request may go on: it has no Origin header (`origin` empty), or its Origin is
// exactly the relay's own origin. The literal origin "null" (sandboxed pages, files) is never
// the relay's own.
bool allowed(std::string_view origin, const std::optional<std::string>& ownOrigin);

}  // namespace siteOrigin
