/*
 * Reduces a URL or a host to one canonical origin string, so that two origins can be compared as
 * plain text. `of` does the parsing and gives nullopt for what it cannot accept; `own` builds this
 * site's origin through it, and `allowed` puts a request's origin through it before comparing the
 * two.
 */
#include "SiteOrigin.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace siteOrigin {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

}  // namespace

std::optional<std::string> of(std::string_view url) {
  const auto mark = url.find("://");
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(url.substr(0, mark));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = url.substr(mark + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  // The port follows the last colon, unless that colon is inside an IPv6 address's brackets.
  std::string_view host = authority;
  std::string_view port;
  // In "[::1]:8443" the last colon lies past the bracket, so the port is 8443; in "[::1]" it lies
  // inside, so the whole text is the host.
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos &&
      (authority.front() != '[' || colon > authority.rfind(']'))) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || (host.front() == '[') != (host.back() == ']')) return std::nullopt;
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || c == '\\' || c == '%') return std::nullopt;
  }
  std::string out = scheme + "://" + lower(host);
  // A bare trailing colon counts as no port. Otherwise the digits must fill the port text and fit
  // 1 to 65535: "80x" stops early and "65536" overflows, so both are refused.
  if (!port.empty()) {
    std::uint16_t number = 0;
    const auto [stop, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || stop != port.data() + port.size() || number == 0) {
      return std::nullopt;
    }
    const bool usual = (scheme == "http" && number == 80) || (scheme == "https" && number == 443);
    if (!usual) out += ":" + std::to_string(number);
  }
  return out;
}

std::optional<std::string> own(std::string_view publicSite, bool siteGiven, bool tls,
                               std::string_view host) {
  if (siteGiven) return of(publicSite);
  // `of` would cut the host at a slash, question mark or hash and accept what came before, so
  // these are refused here first.
  if (host.empty() || host.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  return of(std::string(tls ? "https://" : "http://") + std::string(host));
}

// An empty origin passes; "null" has no scheme mark, so it is refused. `theirs` must be tested
// first: without "://" the find below would give npos, and adding 3 would wrap round.
bool allowed(std::string_view origin, const std::optional<std::string>& ownOrigin) {
  if (origin.empty()) return true;
  const auto theirs = of(origin);
  // An Origin header is the bare origin: anything more (a path, a query) is no browser's.
  return theirs && ownOrigin && *theirs == *ownOrigin &&
         origin.find_first_of("/?#", origin.find("://") + 3) == std::string_view::npos;
}

}  // namespace siteOrigin
