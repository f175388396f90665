#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/Errors.hpp"
#include "relay/RelayLink.hpp"

// The static side of the relay client: the service site, recognising invite codes and links
// in what a person typed, and opening relay connections with the right endpoint, query and
// headers, turning a refused connection into a sentence. Stateless; safe on any thread.
namespace ShareRelay {

// The service site, and its host name as shown in sentences. Build-time settings.
const std::string& defaultSite();
const std::string& serviceHostName();

// The host that sentences about a site name: the service host name for the built-in site,
// else the site's own host, with its port when it gives one ("127.0.0.1:8080"), so that a
// person pointed at another relay is told about that one. Text that names no host stands as
// it is (shortened).
std::string siteHostName(const std::string& site);

// "code=" and nine digits, or "link=" and a ten-character link id, found in the text.
std::optional<std::string> joinQuery(const std::optional<std::string>& text);

// Nine characters as three groups of three; anything else unchanged.
std::string formatCode(const std::string& code);

using QueryItems = std::vector<std::pair<std::string, std::string>>;
using Explanation = std::function<std::optional<ShareError>(int status)>;

// The relay endpoint for a site: ws for http sites, wss otherwise; the site's host and port,
// the given path and only the given query items. None when the site has no host (for
// example text that is not a URL at all).
std::optional<std::string> endpointUrl(const std::string& site, std::string_view path,
                                       const QueryItems& query);

// How long connecting, TLS and the upgrade may take together.
constexpr std::chrono::steady_clock::duration kConnectTimeout = std::chrono::seconds(20);

// Opens a relay link and waits for the relay's first message, which the link keeps pending.
// Refusals become the sentences of the endpoint; cancellation stays cancellation. A relay
// that does not answer the upgrade within `timeout` counts as unreachable.
boost::asio::awaitable<std::shared_ptr<RelayLink>> connect(
    std::string site, std::string path, QueryItems query, std::string userAgent,
    std::optional<HttpHeader> header, Explanation explain,
    std::chrono::steady_clock::duration timeout = kConnectTimeout);

boost::asio::awaitable<std::shared_ptr<RelayLink>> connectAgent(std::string site,
                                                                std::string joinQuery,
                                                                std::string computerName,
                                                                std::string version);

// An installed computer's host link, authenticated by its computer ID and host secret (the
// `hostId` and `secret` of its configuration). It does not prove the static key: a relay that
// requires the proof refuses it (403).
boost::asio::awaitable<std::shared_ptr<RelayLink>> connectHost(std::string site, std::string hostId,
                                                               std::string secret,
                                                               std::string computerName,
                                                               std::string version);

// The same link, and with `staticKey` (the computer's static key, not null) it also proves to
// the relay that it holds that key, so that nobody who only knows the public key can stand in
// for the computer. The challenge and the relay's acceptance are read here: the returned link
// has the relay's "waiting" pending, as without the proof. A relay that does not know the
// proof just sends "waiting". A proof the relay does not accept fails with the relay's close
// reason. The key must stay alive until this returns.
boost::asio::awaitable<std::shared_ptr<RelayLink>> connectHost(std::string site, std::string hostId,
                                                               std::string secret,
                                                               std::string computerName,
                                                               std::string version,
                                                               const E2E::PrivateKey* staticKey);

}  // namespace ShareRelay
