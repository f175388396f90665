/*
 * Turns a site address, and the code or link a person typed, into an open relay link. `connect`
 * does the shared work: it builds the URL, opens the socket, reads the first message and leaves it
 * pending on the link for the caller. `connectAgent` and `connectHost` add their query items,
 * header and sentence for a refused status. With a static key, `connectHost` also answers the
 * relay's challenge before it hands the link out.
 */
#include "relay/ShareRelay.hpp"

#include <boost/regex.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "base/Base64.hpp"
#include "e2e/HostProof.hpp"
#include "relay/HostProofWire.hpp"

#ifndef QUILLMARCH_DEFAULT_SITE
#error "the build must define QUILLMARCH_DEFAULT_SITE and QUILLMARCH_SERVICE_HOST"
#endif

namespace ShareRelay {
namespace {

// Nine digits, with at most one space or hyphen after each of the first eight: "123 456-789"
// matches. The checks on both ends keep nine digits from being cut out of a longer unbroken run,
// so "1234567890" doesn't match.
const boost::regex& codePattern() {
  static const boost::regex pattern("(?<![0-9])([0-9][ -]?){8}[0-9](?![0-9])");
  return pattern;
}

const boost::regex& linkPattern() {
  // The ten characters never include 0 or 1. The closing check does count those two, so an id
  // followed by one more letter or digit is rejected, not shortened to ten.
  static const boost::regex pattern(
      "(?:/s/|Quillmarch-Agent[-_ ]|[?&]join=)([a-zA-Z2-9]{10})(?![a-zA-Z0-9])");
  return pattern;
}

// Far above any first message the relay sends, far below the 8 MiB frame limit.
constexpr std::size_t kMaxFirstMessage = 65536;

ShareError refusal(const std::string& host, int status, const std::optional<HttpHeader>& header,
                   const Explanation& explain) {
  // The order matters: status 0 (no host to connect to, or no HTTP status) and 429 read the same
  // for every role, so `explain` never sees them. A 401 is a sign-in matter only with a Bearer
  // header; the "Agent " header of `connectHost` lets its 401 reach `explain`.
  if (status == 0) {
    return ShareError(host + " couldn't be reached. Check the internet connection and try again.");
  }
  if (status == 429) return ShareError("Too many tries. Wait a minute and try again.");
  if (status == 401 && header && header->value.rfind("Bearer ", 0) == 0) {
    return ShareError("Sign in to your Quillmarch account to connect (Settings → Account).");
  }
  if (explain) {
    if (auto explained = explain(status)) return *explained;
  }
  return ShareError(host + " refused the connection (" + std::to_string(status) + ").");
}

// Answers the relay's key challenge, when its first message is one, and leaves the message
// that follows the relay's acceptance pending in its place.
std::string textOf(const RelayLink::Json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Needs the first message still pending, as `connect` leaves it. A message that is no challenge is
// put back, so the caller finds it as if nothing had been read; after a proof, the message that
// follows takes its place.
boost::asio::awaitable<void> proveHostKey(RelayLink& link, const E2E::PrivateKey& staticKey) {
  RelayLink::Json first = co_await link.readMessage();
  if (textOf(first, "type") != hostProofWire::kChallenge) {
    link.setPending(std::move(first));
    co_return;
  }
  const auto relayKey = base64::decode(textOf(first, "key"));
  const auto nonce = base64::decode(textOf(first, "nonce"));
  std::optional<RelayLink::Json> answer;
  try {
    if (relayKey && nonce) {
      const E2E::HostProof proof = E2E::proveHost(staticKey, *relayKey, *nonce);
      answer = RelayLink::Json::object();
      (*answer)["type"] = hostProofWire::kProof;
      (*answer)["key"] = base64::encode(E2E::publicBytes(staticKey));
      (*answer)["proof"] = base64::encode(proof);
    }
  } catch (const ShareError&) {
  }
  // Still empty when the key or nonce didn't decode or `proveHost` threw; the three cases end the
  // link alike.
  if (!answer) {
    link.closeWith(CloseCode::goingAway);
    throw ShareError("The other side sent something unexpected.");
  }
  co_await link.send(*answer);
  try {
    link.setPending(co_await link.receiveJSON());
  } catch (const ShareError&) {
    link.closeWith(CloseCode::goingAway);
    throw;
  }
}

}  // namespace

const std::string& defaultSite() {
  static const std::string site = QUILLMARCH_DEFAULT_SITE;
  return site;
}

const std::string& serviceHostName() {
  static const std::string host = QUILLMARCH_SERVICE_HOST;
  return host;
}

// This name is for sentences only, not for connecting. The default site shows the service's name,
// another one its host, with the port if given ("name:8443"). Text without a usable host is shown
// as typed, cut after 64 bytes.
std::string siteHostName(const std::string& site) {
  if (site == defaultSite()) return serviceHostName();
  const auto parsed = boost::urls::parse_uri(site);
  if (!parsed || parsed->encoded_host().empty()) {
    constexpr std::size_t kMostShown = 64;
    return site.size() > kMostShown ? site.substr(0, kMostShown) + "…" : site;
  }
  std::string host(parsed->encoded_host());
  if (parsed->has_port()) host += ":" + std::string(parsed->port());
  return host;
}

std::optional<std::string> joinQuery(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (text->find_first_not_of(" \t") == std::string::npos) return std::nullopt;
  boost::smatch match;
  // The link has to be tried first, because its id can contain nine digits in a row:
  // "/s/a234567892" gives "link=a234567892", while the code pattern would take 234567892 from it.
  if (boost::regex_search(*text, match, linkPattern())) return "link=" + match[1].str();
  if (boost::regex_search(*text, match, codePattern())) {
    std::string digits;
    for (char c : match[0].str()) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    return "code=" + digits;
  }
  return std::nullopt;
}

std::string formatCode(const std::string& code) {
  // "123456789" becomes "123 456 789"; a text of another length comes back unchanged.
  if (code.size() != 9) return code;
  return code.substr(0, 3) + " " + code.substr(3, 3) + " " + code.substr(6, 3);
}

std::optional<std::string> endpointUrl(const std::string& site, std::string_view path,
                                       const QueryItems& query) {
  // Only the scheme, host and port of the site are used; `path` replaces the site's own path,
  // unlike in `inviteUrl`. "http" becomes "ws" and other schemes "wss". Appending through
  // `params()` encodes the values, so an "&" in a computer name can't start a new item.
  auto parsed = boost::urls::parse_uri(site);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  boost::urls::url url;
  url.set_scheme(parsed->scheme() == "http" ? "ws" : "wss");
  url.set_encoded_host(parsed->encoded_host());
  if (parsed->has_port()) url.set_port(parsed->port());
  url.set_path(path);
  for (const auto& [name, value] : query) url.params().append({name, value});
  return std::string(url.buffer());
}

boost::asio::awaitable<std::shared_ptr<RelayLink>> connect(
    std::string site, std::string path, QueryItems query, std::string userAgent,
    std::optional<HttpHeader> header, Explanation explain,
    std::chrono::steady_clock::duration timeout) {
  // A site that gives no host to connect to is, to the person, a service that cannot be
  // reached; nothing goes on the network.
  const std::string host = siteHostName(site);
  const auto url = endpointUrl(site, path, query);
  if (!url) throw refusal(host, 0, header, explain);

  WebSocketOptions options;
  options.timeout = timeout;
  // The relay's first message is a small JSON object; a huge one is read no further.
  options.maxFirstMessage = kMaxFirstMessage;
  options.headers.push_back({"User-Agent", userAgent});
  if (header) options.headers.push_back(*header);
  std::shared_ptr<WebSocket> socket;
  try {
    socket = co_await WebSocket::connect(*url, options);
  } catch (const WebSocketRefused& refused) {
    throw refusal(host, refused.status, header, explain);
  }

  auto link = std::make_shared<RelayLink>(socket, host);
  // Held here because the cancellation check below needs `co_await`, which a handler can't
  // contain.
  std::optional<ShareError> failure;
  try {
    link->setPending(co_await link->receiveJSON());
    co_return link;
  } catch (const ShareError& e) {
    failure = e;
  }
  // Comes before the link is destroyed, as its destructor would close with the normal code
  // instead.
  socket->close(CloseCode::goingAway);
  if (isCancelled(co_await boost::asio::this_coro::cancellation_state)) throw Cancelled();
  if (failure->computerUnavailable()) throw *failure;
  // The upgrade was accepted: what came after it is no refusal. A message too large, or one
  // that is no JSON object, is the relay's fault, and said so.
  if (socket->endedOnOversizeMessage()) {
    throw ShareError(host + " sent a message too large to read.");
  }
  // Nothing had ended the link, so the first message did arrive but was not a readable one.
  if (link->ending() == RelayLink::Ending::none) {
    throw ShareError(host + "'s answer couldn't be read.");
  }
  throw refusal(host, socket->httpStatus(), header, explain);
}

boost::asio::awaitable<std::shared_ptr<RelayLink>> connectAgent(std::string site, std::string join,
                                                                std::string computerName,
                                                                std::string version) {
  // The join query's key and value, empty pieces dropped.
  std::vector<std::string> pieces;
  // "code=123456789" gives the item code with value 123456789, "code" alone gives an item with an
  // empty value, and an empty `join` adds no item, leaving just the name.
  std::size_t at = join.find('=');
  for (const std::string& piece :
       {join.substr(0, at), at == std::string::npos ? std::string() : join.substr(at + 1)}) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  QueryItems query;
  if (!pieces.empty()) query.emplace_back(pieces[0], pieces.size() > 1 ? pieces[1] : "");
  query.emplace_back("name", computerName);
  const Explanation explain = [](int status) -> std::optional<ShareError> {
    if (status == 404) {
      return ShareError(
          "This code isn't valid or has expired. Ask the person helping you for a new one.");
    }
    return std::nullopt;
  };
  co_return co_await connect(site, "/api/share/agent", query, "Quillmarch-Agent/" + version,
                             std::nullopt, explain);
}

boost::asio::awaitable<std::shared_ptr<RelayLink>> connectHost(std::string site, std::string hostId,
                                                               std::string secret,
                                                               std::string computerName,
                                                               std::string version) {
  co_return co_await connectHost(std::move(site), std::move(hostId), std::move(secret),
                                 std::move(computerName), std::move(version), nullptr);
}

boost::asio::awaitable<std::shared_ptr<RelayLink>> connectHost(std::string site, std::string hostId,
                                                               std::string secret,
                                                               std::string computerName,
                                                               std::string version,
                                                               const E2E::PrivateKey* staticKey) {
  QueryItems query = {{"id", hostId}, {"name", computerName}};
  if (staticKey) {
    query.emplace_back(hostProofWire::kQueryName, hostProofWire::kQueryValue);
  }
  // The host name is copied into the lambda, since `site` is passed on separately and the sentence
  // is built only if the relay refuses.
  const Explanation explain = [host = siteHostName(site)](int status) -> std::optional<ShareError> {
    if (status == 401) {
      return ShareError(
          host + " didn't accept this computer's ID. Set the computer up again from Quillmarch.");
    }
    return std::nullopt;
  };
  // Named rather than built in the call: GCC 12 destroys a temporary converted into a
  // coroutine's parameter twice.
  std::optional<HttpHeader> header = HttpHeader{"Authorization", "Agent " + secret};
  auto link = co_await connect(site, "/api/share/host", query, "Quillmarch-Agent/" + version,
                               std::move(header), explain);
  // `staticKey` is only borrowed, so the key must outlive this coroutine, which uses it after the
  // connection is open.
  if (staticKey) co_await proveHostKey(*link, *staticKey);
  co_return link;
}

}  // namespace ShareRelay
