/*
 * Makes an invite through the service's HTTP interface and joins the relay as its viewer.
 * `createInvite` posts to the address `inviteUrl` builds, accepts an answer only when its fields
 * have the expected shape, and turns a failed request or a bad answer into a ShareError whose text
 * can be shown. The id and viewer key of the result are what `connectViewer` hands to the shared
 * `connect`.
 */
#include "relay/ShareInvite.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "base/Json.hpp"
#include "relay/ShareRelay.hpp"

std::string ShareInvite::codeForReading() const { return ShareRelay::formatCode(code); }

namespace ShareRelay {
namespace {

// An answer of the invite service is a few hundred bytes.
constexpr std::size_t kMaxBody = 65536;

std::optional<ShareInvite> inviteFrom(const std::string& body) {
  auto parsed = jsonInput::object(body, kMaxBody);
  if (!parsed) return std::nullopt;
  const nlohmann::json& json = *parsed;
  auto text = [&](const char* key) -> const std::string* {
    auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  // The four texts must be strings and `expiresIn` an integer: 600 passes, while 600.5 or "600"
  // gives nothing. The pointers lead into `parsed`, which stays alive until the return has copied
  // the texts.
  const std::string *id = text("id"), *code = text("code"), *link = text("link"),
                    *key = text("viewerKey");
  auto expires = json.find("expiresIn");
  if (!id || !code || !link || !key || expires == json.end() || !expires->is_number_integer()) {
    return std::nullopt;
  }
  return ShareInvite{*id, *code, *link, *key, expires->get<std::int64_t>()};
}

bool allDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::optional<std::string> inviteUrl(const std::string& site) {
  auto parsed = boost::urls::parse_uri(site);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  // Only the path is extended: "/app" and "/app/" both become "/app/api/share/invites", and a
  // query or fragment of the site is dropped.
  url.remove_query();
  url.remove_fragment();
  auto segments = url.segments();
  // A trailing slash leaves an empty last segment: the new components replace it.
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  for (const char* part : {"api", "share", "invites"}) segments.push_back(part);
  if (url.encoded_path().empty() || url.encoded_path().front() != '/') url.set_path_absolute(true);
  return std::string(url.buffer());
}

// The strings come by value, so they live in the coroutine's frame while it waits for the answer.
boost::asio::awaitable<ShareInvite> createInvite(std::string site, std::string deviceToken,
                                                 std::string name,
                                                 std::optional<std::string> purpose,
                                                 HttpTimeouts timeouts) {
  const std::string host = siteHostName(site);
  nlohmann::json body = {{"name", name}};
  if (purpose) body["purpose"] = *purpose;
  const std::string text = body.dump();
  const auto url = inviteUrl(site);
  if (!url) throw ShareError(host + " couldn't be reached (the site address is not valid).");

  // (Lists are built before co_await: GCC 12 cannot keep a braced list alive across it.)
  std::vector<HttpHeader> headers = {{"Authorization", "Bearer " + deviceToken},
                                     {"Content-Type", "application/json"},
                                     {"User-Agent", "Quillmarch"}};
  HttpResponse response;
  try {
    response = co_await httpPost(*url, std::move(headers), text, timeouts);
  } catch (const HttpFailure& failure) {
    throw ShareError(host + " couldn't be reached (" + failure.what() + ").");
  }
  if (response.status == 200) {
    auto invite = inviteFrom(response.body);
    // Nine digits is the form `formatCode` splits into groups; a code or id of another length
    // counts as an unreadable answer.
    if (invite && invite->code.size() == 9 && allDigits(invite->code) && invite->id.size() == 10) {
      co_return *invite;
    }
    throw ShareError(host + "'s answer couldn't be read.");
  }
  // A status other than 200, even another success, is a failure. The service's own `error` text is
  // preferred; without one, the status number is shown.
  if (const auto json = jsonInput::object(response.body, kMaxBody)) {
    auto error = json->find("error");
    if (error != json->end() && error->is_string()) throw ShareError(error->get<std::string>());
  }
  throw ShareError(host + " answered " + std::to_string(response.status) + ".");
}

boost::asio::awaitable<std::shared_ptr<RelayLink>> connectViewer(std::string site,
                                                                 ShareInvite invite) {
  const QueryItems query = {{"id", invite.id}, {"key", invite.viewerKey}};
  // `refusal` asks this after its own cases for 0 and 429, so a 404 gets this far.
  const Explanation explain = [](int status) -> std::optional<ShareError> {
    if (status == 404) {
      return ShareError(
          "This invite isn't valid any more (it expired, or was used). Make a new one.");
    }
    return std::nullopt;
  };
  co_return co_await connect(site, "/api/share/viewer", query, "Quillmarch", std::nullopt, explain);
}

}  // namespace ShareRelay
