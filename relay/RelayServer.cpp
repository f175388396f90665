// The relay service's HTTP and WebSocket side. The only server-side source file that includes
// Beast; what does not depend on the stream type is in RelayState.cpp.
#include "RelayServer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "InvitePage.hpp"
#include "RelayState.hpp"
#include "SiteOrigin.hpp"
#include "base/AsyncMutex.hpp"
#include "base/Bytes.hpp"
#include "base/Json.hpp"
#include "e2e/Crypto.hpp"
#include "relay/CloseCodes.hpp"
#include "relay/HostProofWire.hpp"
#include "unattended/Unattended.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using State = RelayServer::State;
using Side = InviteBook::Side;
using Slot = std::unique_ptr<relayLimits::ConnectionTable::Slot>;

namespace {

constexpr std::size_t kMaxRequestBody = 65536;
constexpr std::size_t kMaxAccountsFile = 16 << 20;
constexpr std::size_t kMaxMessage = 8388608;
// What an unpaired link may send: a host's answer to the key challenge, and nothing else.
constexpr std::size_t kMaxUnpairedMessage = 4096;
// A read buffer grown past this by one large message is given back after it.
constexpr std::size_t kKeptReadBuffer = 1 << 20;
constexpr std::chrono::minutes kDownloadTime{30};
// The header in which instances show each other the cluster secret.
constexpr const char* kClusterHeader = "X-Quillmarch-Cluster";

using Request = http::request<http::string_body>;
using Query = std::map<std::string, std::string>;

auto redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// A query item's value; empty when the item is absent.
std::string valueOf(const Query& query, const char* key) {
  const auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

template <typename Stream>
class PeerOn : public RelayPeer {
 public:
  PeerOn(Stream stream, std::chrono::milliseconds handshakeTimeout)
      : ws_(std::move(stream)), writing_(ws_.get_executor()) {
    ws_.read_message_max(kMaxUnpairedMessage);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(262144);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = handshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
  }

  websocket::stream<Stream>& ws() { return ws_; }

  void allowLargeMessages() override { ws_.read_message_max(kMaxMessage); }

  asio::awaitable<std::optional<RelayFrame>> read() override {
    // Kept between messages so that a run of frames does not regrow a buffer each time; one
    // that a large message grew is given back after it.
    auto& buffer = readBuffer_;
    buffer.consume(buffer.size());
    error_code ec;
    co_await ws_.async_read(buffer, redirect(ec));
    if (ec) co_return std::nullopt;
    const auto data = buffer.data();
    RelayFrame frame{ws_.got_binary(), ByteBuffer(data.size())};
    std::memcpy(frame.data.data(), data.data(), data.size());
    if (buffer.capacity() > kKeptReadBuffer) buffer = beast::flat_buffer();
    co_return frame;
  }

  asio::awaitable<bool> write(bool binary, std::span<const std::uint8_t> data) override {
    const auto guard = co_await writing_.scoped();
    if (closed_) co_return false;
    ws_.binary(binary);
    error_code ec;
    co_await ws_.async_write(asio::buffer(data.data(), data.size()), redirect(ec));
    co_return !ec;
  }

  asio::awaitable<void> closeWith(std::uint16_t code, std::string reason) override {
    const auto guard = co_await writing_.scoped();
    if (closed_) co_return;
    closed_ = true;
    websocket::close_reason why(code);
    why.reason = reason;
    error_code ec;
    co_await ws_.async_close(why, redirect(ec));
    if (ec) beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  websocket::stream<Stream> ws_;
  beast::flat_buffer readBuffer_;
  AsyncMutex writing_;
  bool closed_ = false;  // only changed while `writing_` is held
};

// Messages are made by plain functions: GCC 12 cannot keep a braced list alive across a
// co_await in the same expression.
json message(const char* type) { return json{{"type", type}}; }
json errorBody(const char* text) { return json{{"error", text}}; }

const char* roleOf(Side side) { return side == Side::agent ? "agent" : "viewer"; }

template <typename Stream>
asio::awaitable<void> respond(Stream& stream, const Request& request, http::status status,
                              const json& body) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::content_type, "application/json");
  // Answers hold invites and tickets: nothing keeps them.
  response.set(http::field::cache_control, "no-store");
  response.body() = body.is_null() ? std::string() : body.dump();
  response.keep_alive(false);
  response.prepare_payload();
  error_code ec;
  co_await http::async_write(stream, response, redirect(ec));
}

// A refused WebSocket upgrade: the status alone, no body.
template <typename Stream>
asio::awaitable<void> refuse(Stream& stream, const Request& request, http::status status) {
  co_await respond(stream, request, status, json());
}

// A connection the relay cannot take, answered at once without reading its request: written
// without waiting (a full socket buffer only loses the answer) and closed.
void turnAway(tcp::socket& socket, std::string_view status) {
  const std::string answer =
      "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ::send(socket.native_handle(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The last component of `path` when the one before it is `folder` ("/s/" for "/x/s/ID").
std::optional<std::string> after(std::string_view path, std::string_view folder) {
  const auto at = path.rfind(folder);
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = path.substr(at + folder.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

template <typename Stream>
asio::awaitable<void> sendPage(Stream& stream, const Request& request, http::status status,
                               std::string html) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  // The page shows a live code: no cache keeps it, and nothing from elsewhere is ever loaded.
  response.set(http::field::cache_control, "no-store");
  response.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::move(html);
  response.keep_alive(false);
  response.prepare_payload();
  error_code ec;
  co_await http::async_write(stream, response, redirect(ec));
}

// GET ".../s/ID": the page a person's browser shows for an invite link. Unknown ids are
// counted like links that the agent names: per client, apart from codes.
template <typename Stream>
asio::awaitable<void> showInvite(State& s, Stream& stream, const Request& request,
                                 const std::string& id, const std::string& client) {
  using invitePage::Gone;
  const std::string key = relayLimits::clientKey(client);
  if (co_await s.store->blocked(RelayStore::Guess::link, key)) {
    co_return co_await sendPage(stream, request, http::status::too_many_requests,
                                invitePage::gone(Gone::tooManyTries));
  }
  const auto invite = co_await s.store->inviteById(id);
  if (!invite) {
    const bool expired = co_await s.store->expiredRecently(id);
    if (!expired) co_await s.store->failed(RelayStore::Guess::link, key);
    co_return co_await sendPage(stream, request,
                                expired ? http::status::gone : http::status::not_found,
                                invitePage::gone(expired ? Gone::expired : Gone::unknown));
  }
  if (invite->agentJoined) {
    co_return co_await sendPage(stream, request, http::status::gone, invitePage::gone(Gone::used));
  }
  invitePage::Live live{invite->name, invite->code, invite->id, std::nullopt};
  if (s.downloads) live.download = s.downloads->agentPackage();
  co_await sendPage(stream, request, http::status::ok, invitePage::live(live));
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// An open file (its descriptor taken over) streamed from disk with `headers`; 404 when it
// cannot be read.
template <typename Stream>
asio::awaitable<void> sendFile(Stream& stream, const Request& request, int fd, Headers headers) {
  beast::file_posix file;
  file.native_handle(fd);
  http::response<http::file_body> response{http::status::ok, request.version()};
  error_code ec;
  response.body().reset(std::move(file), ec);
  if (ec) {
    co_return co_await respond(stream, request, http::status::not_found, errorBody("Not found."));
  }
  for (const auto& [name, value] : headers) response.set(name, value);
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(false);
  response.prepare_payload();
  // A client that stops reading gives its connection back in the end.
  beast::get_lowest_layer(stream).expires_after(kDownloadTime);
  co_await http::async_write(stream, response, redirect(ec));
}

// GET ".../downloads/NAME": a regular file of the downloads folder, streamed from disk.
template <typename Stream>
asio::awaitable<void> download(State& s, Stream& stream, const Request& request,
                               const std::string& name) {
  const int fd = s.downloads ? s.downloads->open(name) : -1;
  if (fd < 0) {
    co_return co_await respond(stream, request, http::status::not_found, errorBody("Not found."));
  }
  Headers headers{{"Content-Type", name.ends_with(".deb") ? "application/vnd.debian.binary-package"
                                                          : "application/octet-stream"},
                  {"Content-Disposition", "attachment; filename=\"" + name + "\""}};
  co_await sendFile(stream, request, fd, std::move(headers));
}

// GET of any other path outside the API: a file of the helper's web page.
template <typename Stream>
asio::awaitable<void> webFile(State& s, Stream& stream, const Request& request,
                              const std::string& path) {
  auto file = s.web ? s.web->open(path) : std::nullopt;
  if (!file) {
    co_return co_await respond(stream, request, http::status::not_found, errorBody("Not found."));
  }
  Headers headers{{"Content-Type", file->contentType},
                  {"Content-Security-Policy", std::string(WebFolder::kContentSecurityPolicy)},
                  {"Referrer-Policy", "no-referrer"},
                  {"Cache-Control", "no-cache"}};
  co_await sendFile(stream, request, file->fd, std::move(headers));
}

// POST "api/share/invites", under whatever path the site has.
template <typename Stream>
asio::awaitable<void> createInvite(State& s, Stream& stream, const Request& request) {
  const RelayAccount* who = s.account(request[http::field::authorization]);
  if (!who) {
    co_await respond(stream, request, http::status::unauthorized,
                     errorBody("Sign in again: this device isn't signed in."));
    co_return;
  }
  // The body limit already caps its size; the nesting is bounded here.
  const auto parsed = jsonInput::object(request.body(), kMaxRequestBody);
  const json body = parsed.value_or(json());
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
    co_await respond(stream, request, http::status::bad_request,
                     errorBody("The invite request couldn't be read."));
    co_return;
  }
  std::optional<std::string> purpose;
  if (body.contains("purpose") && body["purpose"].is_string()) {
    purpose = body["purpose"].get<std::string>();
  }
  const auto created = co_await s.store->createInvite(*who, purpose, s.options.publicSite);
  const auto& invite = created.invite;
  if (!invite) {
    co_await respond(stream, request, http::status::too_many_requests,
                     errorBody(created.refusal == InviteBook::Refusal::tooManyLive
                                   ? "This account has too many open invites. Wait for some to "
                                     "expire and try again."
                                   : "Too many invites at once. Wait a minute and try again."));
    co_return;
  }
  json answer;
  answer["id"] = invite->id;
  answer["code"] = invite->code;
  answer["link"] = invite->link;
  answer["viewerKey"] = invite->viewerKey;
  answer["expiresIn"] = s.options.inviteLifetime.count();
  s.log("invite created");
  co_await respond(stream, request, http::status::ok, answer);
}

// POST "api/share/tickets", under whatever path the site has: a connect ticket for the
// signed-in account, for a WebSocket upgrade that cannot carry the Authorization header.
// The ticket goes into the answer only, never into a log line.
template <typename Stream>
asio::awaitable<void> createTicket(State& s, Stream& stream, const Request& request) {
  const RelayAccount* who = s.account(request[http::field::authorization]);
  if (!who) {
    co_return co_await respond(stream, request, http::status::unauthorized,
                               errorBody("Sign in again: this device isn't signed in."));
  }
  const auto issued = co_await s.store->issueTicket(s.store->keyOf(*who));
  const auto& ticket = issued.ticket;
  if (!ticket) {
    co_return co_await respond(stream, request,
                               issued.refusal == ConnectTickets::Refusal::tooManyForAccount
                                   ? http::status::too_many_requests
                                   : http::status::service_unavailable,
                               errorBody("Too many connections at once. Wait a moment and try "
                                         "again."));
  }
  json answer;
  answer["ticket"] = *ticket;
  answer["expiresIn"] =
      std::chrono::duration_cast<std::chrono::seconds>(s.options.ticketLifetime).count();
  co_await respond(stream, request, http::status::ok, answer);
}

// The account an upgrade signs in with: its bearer token, or a connect ticket named in its
// query ("ticket"), which is used up here. A ticket beside a token must be that account's.
asio::awaitable<const RelayAccount*> signedIn(State& s, const Request& request,
                                              const Query& query) {
  const RelayAccount* byToken = s.account(request[http::field::authorization]);
  const auto named = query.find("ticket");
  if (named == query.end()) co_return byToken;
  const auto owner = co_await s.store->redeemTicket(named->second);
  const RelayAccount* byTicket = owner ? s.accountByKey(*owner) : nullptr;
  if (!byTicket || (byToken && byToken != byTicket) ||
      (!byToken && !request[http::field::authorization].empty())) {
    co_return nullptr;
  }
  co_return byTicket;
}

// The invite a joining side names. An agent names it by its code or link (the link wins when
// both name one); a viewer by its id, proving with the viewer key that it made the invite.
asio::awaitable<std::optional<RelayStore::Invite>> findInvite(State& s, Side side,
                                                              const Query& query) {
  if (side == Side::viewer) {
    auto invite = co_await s.store->inviteById(valueOf(query, "id"));
    if (!invite || !crypto::equalConstantTime(bytes::of(invite->viewerKey),
                                              bytes::of(valueOf(query, "key")))) {
      co_return std::nullopt;
    }
    co_return invite;
  }
  // A link names its invite alone: a code beside it is not looked at, so that a code cannot be
  // tried on the link's budget.
  if (const auto link = query.find("link"); link != query.end())
    co_return co_await s.store->inviteById(link->second);
  const auto code = query.find("code");
  if (code == query.end()) co_return std::nullopt;
  co_return co_await s.store->inviteByCode(code->second);
}

// Completes the WebSocket upgrade and registers the link, so that `stop` can end it.
template <typename Stream>
asio::awaitable<std::shared_ptr<RelayPeer>> accept(State& s, Stream stream, const Request& request,
                                                   std::string role, Slot slot) {
  auto peer = std::make_shared<PeerOn<Stream>>(std::move(stream), s.options.authTimeout);
  peer->role = std::move(role);
  peer->slot = std::move(slot);
  error_code ec;
  co_await peer->ws().async_accept(request, redirect(ec));
  if (ec) co_return nullptr;
  if (s.stopped) {
    co_await peer->closeWith(CloseCode::normal, "");
    co_return nullptr;
  }
  s.track(peer);
  co_return peer;
}

json pairedForAgent(const RelayStore::Invite& invite) {
  json toAgent = message("paired");
  toAgent["viewer"] = invite.name;
  toAgent["email"] = invite.email;
  toAgent["provider"] = invite.provider;
  if (invite.purpose) toAgent["purpose"] = *invite.purpose;
  return toAgent;
}

// Whether the other side of `invite` than `side` waits on another instance.
bool heldElsewhere(const State& s, const RelayStore::Invite& invite, Side side) {
  const std::string& at = side == Side::agent ? invite.viewerAt : invite.agentAt;
  return !at.empty() && at != s.instanceId;
}

// A WebSocket to another instance's internal listener, showing the cluster secret; none when
// it cannot be reached or refuses.
asio::awaitable<std::shared_ptr<RelayPeer>> dialInstance(State& s, std::string address,
                                                         std::string target) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return nullptr;
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  error_code ec;
  tcp::resolver resolver(s.io);
  const auto endpoints = co_await resolver.async_resolve(host, port, redirect(ec));
  if (ec) co_return nullptr;
  beast::tcp_stream stream(s.io);
  stream.expires_after(s.options.authTimeout);
  co_await stream.async_connect(endpoints, redirect(ec));
  if (ec) co_return nullptr;
  stream.socket().set_option(tcp::no_delay(true), ec);
  stream.expires_never();
  auto peer = std::make_shared<PeerOn<beast::tcp_stream>>(std::move(stream), s.options.authTimeout);
  peer->ws().set_option(websocket::stream_base::decorator(
      [secret = s.options.clusterSecret](websocket::request_type& request) {
        request.set(kClusterHeader, secret);
      }));
  co_await peer->ws().async_handshake(address, target, redirect(ec));
  if (ec) co_return nullptr;
  co_return peer;
}

// The other side of `invite` waits on another instance: this link is joined with it over a
// WebSocket to that instance, which pairs it and sends both sides their "paired". Here the
// internal link is this link's partner like any other, so frames pass unchanged and each hop
// waits for its write (back-pressure holds across the two instances).
asio::awaitable<void> spliceToHolder(State& s, std::shared_ptr<RelayPeer> peer,
                                     RelayStore::Invite invite, Side side) {
  const std::string holder = side == Side::agent ? invite.viewerAt : invite.agentAt;
  std::optional<std::string> address;
  try {
    address = co_await s.store->instanceAddress(holder);
  } catch (const RelayStore::Unavailable& e) {
    s.log(std::string("closed ") + roleOf(side) + " link: " + e.what());
  }
  std::shared_ptr<RelayPeer> remote;
  if (address && !s.options.clusterSecret.empty()) {
    remote = co_await dialInstance(s, *address,
                                   "/internal/invite?id=" + invite.id + "&side=" + roleOf(side));
  }
  if (!remote || peer->ended) {
    s.log(std::string("closed ") + roleOf(side) +
          " link: the instance holding its partner could not be reached");
    co_return co_await peer->closeWith(CloseCode::tryAgainLater, "");
  }
  remote->role = "instance";
  remote->account = peer->account;
  s.track(remote);
  s.pairUp(peer, remote, json(), json());
  co_await peer->writeJson(message("waiting"));
  asio::co_spawn(s.io, s.follow(remote, side != Side::agent), asio::detached);
  co_await s.follow(peer, side == Side::agent);
}

// "/api/share/agent" and "/api/share/viewer": one side of an invite joins. The first of the two
// to arrive hears "waiting"; the second hears "waiting" too, and then both hear "paired".
template <typename Stream>
asio::awaitable<void> joinInvite(State& s, Stream stream, const Request& request,
                                 const Query& query, const std::string& client, Side side,
                                 Slot slot) {
  // Codes are short enough to guess, so wrong ones are counted per client (an IPv6 /64) and
  // in total. Link ids are far too many to guess: wrong ones are counted per client only, apart
  // from codes, so that nobody's guessing of codes holds back the people who open a link.
  // Invite ids with their viewer keys are not counted.
  std::optional<RelayStore::Guess> counter;
  if (side == Side::agent) {
    counter = query.count("link") ? RelayStore::Guess::link : RelayStore::Guess::code;
  }
  const std::string key = relayLimits::clientKey(client);
  // The side is claimed in the store: of any number of links naming it, here or on other
  // instances, exactly one gets this far. It counts as being claimed here from before the
  // store is asked until its link is registered below, so that an instance that joins the
  // other side with it meanwhile waits for it.
  http::status refusal = http::status::ok;
  std::string id;
  std::optional<State::Claim> claim;
  try {
    if (counter && co_await s.store->blocked(*counter, key)) {
      refusal = http::status::too_many_requests;
    } else {
      if (const auto found = co_await findInvite(s, side, query)) {
        claim.emplace(s, found->id, side);
        if (co_await s.store->join(found->id, side, s.instanceId)) id = found->id;
      }
      if (id.empty()) {
        claim.reset();
        if (counter) co_await s.store->failed(*counter, key);
        refusal = http::status::not_found;
      }
    }
  } catch (const RelayStore::Unavailable& e) {
    s.log(std::string("refused ") + roleOf(side) + " link: " + e.what());
    refusal = http::status::service_unavailable;
  }
  if (refusal != http::status::ok) {
    claim.reset();
    co_return co_await refuse(stream, request, refusal);
  }
  if (s.claimHook) co_await s.claimHook(id);
  auto peer = co_await accept(s, std::move(stream), request, roleOf(side), std::move(slot));
  if (!peer) co_return;
  std::optional<RelayStore::Invite> invite;
  try {
    invite = co_await s.store->inviteById(id);
  } catch (const RelayStore::Unavailable& e) {
    s.log(std::string("closed ") + roleOf(side) + " link: " + e.what());
  }
  if (!invite) {
    claim.reset();
    co_await peer->closeWith(CloseCode::normal, "");
    co_return;
  }
  peer->account = invite->accountKey;

  // Pairing is decided here, after the last suspension: when both sides join at the same
  // moment, only the second to get this far finds its partner, so the invite is paired
  // exactly once. The writes come after, "waiting" first. The partner's own "waiting" has
  // been written already or holds its link's write lock, so it too hears "waiting" first.
  if (heldElsewhere(s, *invite, side) && invite->last == roleOf(side)) {
    claim.reset();
    co_return co_await spliceToHolder(s, peer, *invite, side);
  }
  const auto other = side == Side::agent ? Side::viewer : Side::agent;
  std::optional<RelayPairing> pairing;
  auto& waiting = s.pending[id];
  if (auto partner = waiting.slot(other).lock(); partner && !partner->ended) {
    s.pending.erase(id);
    const bool agentJoins = side == Side::agent;
    pairing = s.pairUp(agentJoins ? peer : partner, agentJoins ? partner : peer,
                       pairedForAgent(*invite), message("paired"));
  } else {
    waiting.slot(side) = peer;
    peer->inviteId = id;
  }
  claim.reset();
  co_await peer->writeJson(message("waiting"));
  if (pairing) co_await s.announce(std::move(*pairing));
  co_return co_await s.follow(peer, side == Side::agent);
}

// "/api/share/host": an installed computer waits for its owner's viewer.
template <typename Stream>
asio::awaitable<void> serveHost(State& s, Stream stream, const Request& request, const Query& query,
                                const std::string& client, Slot slot) {
  const std::string id = valueOf(query, "id");
  const std::string authorization(request[http::field::authorization]);
  constexpr std::string_view agentScheme = "Agent ";
  // A host link is self-certifying: its id must be the computer ID of its secret.
  if (authorization.rfind(agentScheme, 0) != 0 ||
      Unattended::hostId(authorization.substr(agentScheme.size())) != id ||
      !Unattended::isHostId(id)) {
    co_return co_await refuse(stream, request, http::status::unauthorized);
  }
  const std::string secret = authorization.substr(agentScheme.size());
  const bool proving =
      valueOf(query, hostProofWire::kQueryName.data()) == hostProofWire::kQueryValue;
  if (s.options.requireHostProof && !proving) {
    co_return co_await refuse(stream, request, http::status::forbidden);
  }
  const std::string key = relayLimits::clientKey(client);
  auto admission = s.waitingHosts->admit(key);
  if (!admission.ticket) {
    co_return co_await refuse(stream, request,
                              admission.refusal == HostQuota::Refusal::tooManyFromClient
                                  ? http::status::too_many_requests
                                  : http::status::service_unavailable);
  }
  if (admission.pushedOut) {
    s.log("closed host link: a host link from an address with fewer took its place");
    s.closeSoon(std::move(admission.pushedOut), CloseCode::normal, "");
  }
  auto peer = co_await accept(s, std::move(stream), request, "host", std::move(slot));
  if (!peer) co_return;
  peer->hostId = id;
  peer->waitingPlace = std::move(admission.ticket);
  s.waitingHosts->attach(key, peer);
  if (proving) {
    if (!co_await s.challengeHost(peer, secret)) co_return co_await s.follow(peer, true);
    peer->proven = true;
  }
  s.waitForViewer(peer);
  // Noted before "waiting": once the computer hears it, a viewer on any instance finds it.
  co_await s.noteHostNow(id);
  co_await peer->writeJson(message("waiting"));
  co_return co_await s.follow(peer, true);
}

// A computer's waiting link made the partner of its owner's viewer link (here, or the link
// to the instance that holds the viewer), both counted against the owner's account.
RelayPairing pairHost(State& s, std::shared_ptr<RelayPeer> host, std::shared_ptr<RelayPeer> viewer,
                      const RelayAccount& owner) {
  viewer->account = host->account = owner.token;
  json toHost = message("paired");
  toHost["viewer"] = owner.name;
  toHost["email"] = owner.email;
  return s.pairUp(std::move(host), std::move(viewer), std::move(toHost), message("paired"));
}

// The computer's waiting link is held by another instance: the viewer's link is joined with
// it there, which pairs them and tells both. False when no other instance holds one.
asio::awaitable<bool> reachRemoteHost(State& s, std::shared_ptr<RelayPeer> peer,
                                      std::string computer, RelayAccount viewer) {
  if (!s.options.redis || s.options.clusterSecret.empty()) co_return false;
  std::optional<std::string> address;
  try {
    if (const auto at = co_await s.store->hostAt(computer); at && *at != s.instanceId) {
      address = co_await s.store->instanceAddress(*at);
    }
  } catch (const RelayStore::Unavailable& e) {
    s.log(std::string("no host link for a viewer: ") + e.what());
  }
  if (!address) co_return false;
  auto remote = co_await dialInstance(
      s, *address, "/internal/host?id=" + computer + "&account=" + s.store->keyOf(viewer));
  if (!remote || peer->ended) co_return false;
  remote->role = "instance";
  remote->account = peer->account = viewer.token;
  s.track(remote);
  s.pairUp(remote, peer, json(), json());
  asio::co_spawn(s.io, s.follow(remote, true), asio::detached);
  co_await s.follow(peer, false);
  co_return true;
}

// Whether a proven link of `computer` waits on another instance while only an unproven one
// waits here: the viewer is then joined with the proven one, as HostBook prefers it here.
asio::awaitable<bool> provenElsewhere(State& s, const std::string& computer) {
  if (!s.options.redis || s.options.clusterSecret.empty() || !s.hosts.has(computer) ||
      s.hosts.hasProven(computer)) {
    co_return false;
  }
  try {
    // A proven link counts only on an instance that is still there: the entry of one that
    // died lasts a while longer.
    const auto at = co_await s.store->provenHostAt(computer);
    if (!at || *at == s.instanceId) co_return false;
    co_return (co_await s.store->instanceAddress(*at)).has_value();
  } catch (const RelayStore::Unavailable&) {
    co_return false;
  }
}

// "/api/share/connect": a signed-in viewer asks for an installed computer's waiting link.
template <typename Stream>
asio::awaitable<void> serveConnect(State& s, Stream stream, const Request& request,
                                   const Query& query, Slot slot) {
  const RelayAccount* who = nullptr;
  bool unavailable = false;
  try {
    who = co_await signedIn(s, request, query);
  } catch (const RelayStore::Unavailable& e) {
    s.log(std::string("refused viewer link: ") + e.what());
    unavailable = true;
  }
  if (unavailable) co_return co_await refuse(stream, request, http::status::service_unavailable);
  if (!who) co_return co_await refuse(stream, request, http::status::unauthorized);
  const RelayAccount viewerAccount = *who;
  auto peer = co_await accept(s, std::move(stream), request, "viewer", std::move(slot));
  if (!peer) co_return;
  const std::string computer = valueOf(query, "id");
  std::shared_ptr<RelayPeer> host;
  if (!co_await provenElsewhere(s, computer)) host = s.hosts.take(computer);
  s.noteHost(computer);
  if (!host && co_await reachRemoteHost(s, peer, computer, viewerAccount)) co_return;
  if (!host) {
    s.log("no host link for a viewer");
    peer->ended = true;
    s.peers.erase(peer.get());
    co_await peer->closeWith(CloseCode::computerOffline, "");
    co_return;
  }
  co_await s.announce(pairHost(s, host, peer, viewerAccount));
  co_return co_await s.follow(peer, false);
}

// "/internal/invite" on the internal listener: another instance holds the second side of an
// invite whose first side waits here, and joins it through this link.
asio::awaitable<void> joinFromInstance(State& s, beast::tcp_stream stream, const Request& request,
                                       const Query& query) {
  const std::string id = valueOf(query, "id");
  const std::string remoteRole = valueOf(query, "side");
  if (remoteRole != "agent" && remoteRole != "viewer") {
    co_return co_await refuse(stream, request, http::status::bad_request);
  }
  const Side remoteSide = remoteRole == "agent" ? Side::agent : Side::viewer;
  const Side localSide = remoteSide == Side::agent ? Side::viewer : Side::agent;
  std::optional<RelayStore::Invite> invite;
  try {
    invite = co_await s.store->inviteById(id);
  } catch (const RelayStore::Unavailable& e) {
    s.log(std::string("refused an instance's link: ") + e.what());
  }
  // The side this link joins may be claimed here with its link not yet registered (its
  // handshake finishing): then this waits for it, briefly.
  if (!invite || !co_await s.awaitClaimed(id, localSide)) {
    if (invite) s.log("refused an instance's link: the other side of its invite is not here");
    co_return co_await refuse(stream, request, http::status::gone);
  }
  auto remote = co_await accept(s, std::move(stream), request, "instance", nullptr);
  if (!remote) co_return;
  // Looked up again after the handshake: the waiting link may have gone meanwhile.
  const auto still = s.pending.find(id);
  std::shared_ptr<RelayPeer> local;
  if (still != s.pending.end()) local = still->second.slot(localSide).lock();
  if (!local || local->ended) {
    co_await remote->closeWith(CloseCode::normal, "The session ended.");
    co_return;
  }
  s.pending.erase(still);
  remote->account = local->account;
  const bool remoteIsAgent = remoteSide == Side::agent;
  RelayPairing pairing = s.pairUp(remoteIsAgent ? remote : local, remoteIsAgent ? local : remote,
                                  pairedForAgent(*invite), message("paired"));
  co_await s.announce(std::move(pairing));
  co_await s.follow(remote, remoteIsAgent);
}

// "/internal/host" on the internal listener: a viewer on another instance asks for a computer
// whose link waits here.
asio::awaitable<void> hostForInstance(State& s, beast::tcp_stream stream, const Request& request,
                                      const Query& query) {
  const std::string computer = valueOf(query, "id");
  const RelayAccount* viewer = s.accountByKey(valueOf(query, "account"));
  if (!viewer) co_return co_await refuse(stream, request, http::status::forbidden);
  if (!s.hosts.has(computer)) co_return co_await refuse(stream, request, http::status::gone);
  const RelayAccount account = *viewer;
  auto remote = co_await accept(s, std::move(stream), request, "instance", nullptr);
  if (!remote) co_return;
  std::shared_ptr<RelayPeer> host = s.hosts.take(computer);
  s.noteHost(computer);
  if (!host) {
    co_await remote->closeWith(CloseCode::computerOffline, "");
    co_return;
  }
  co_await s.announce(pairHost(s, host, remote, account));
  co_await s.follow(remote, false);
}

// A connection on the internal listener: only other instances, showing the cluster secret.
asio::awaitable<void> serveInstance(std::shared_ptr<State> s, beast::tcp_stream stream) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kMaxUnpairedMessage);
  stream.expires_after(s->options.authTimeout);
  error_code ec;
  co_await http::async_read(stream, buffer, parser, redirect(ec));
  if (ec) co_return;
  auto request = parser.release();
  stream.expires_never();
  const std::string_view shown = request[kClusterHeader];
  if (s->options.clusterSecret.empty() ||
      !crypto::equalConstantTime(bytes::of(shown), bytes::of(s->options.clusterSecret))) {
    s->log("refused an internal connection without the cluster secret");
    co_return co_await refuse(stream, request, http::status::forbidden);
  }
  auto target = boost::urls::parse_origin_form(request.target());
  const std::string path = target ? std::string(target->path()) : std::string();
  if (!websocket::is_upgrade(request) || (path != "/internal/invite" && path != "/internal/host")) {
    co_return co_await refuse(stream, request, http::status::not_found);
  }
  Query query;
  for (auto param : target->params()) query[std::string(param.key)] = std::string(param.value);
  if (path == "/internal/host")
    co_return co_await hostForInstance(*s, std::move(stream), request, query);
  co_await joinFromInstance(*s, std::move(stream), request, query);
}

// A request that is no WebSocket upgrade: the API's POSTs, the invite page, downloads, the web
// page, and the load balancer's health check.
template <typename Stream>
asio::awaitable<void> answer(State& s, Stream& stream, const Request& request,
                             const std::string& path, const std::string& client, bool foreign) {
  constexpr std::string_view invitePath = "/api/share/invites";
  constexpr std::string_view ticketPath = "/api/share/tickets";
  const bool post = request.method() == http::verb::post;
  if (path == "/healthz" && request.method() == http::verb::get) {
    // 200 only while this instance takes new links and its store answers, so that a load
    // balancer sends nobody to an instance that would refuse them.
    const bool serving = !s.draining && co_await s.store->healthy();
    json body = message("health");
    body["serving"] = serving;
    co_return co_await respond(
        stream, request, serving ? http::status::ok : http::status::service_unavailable, body);
  }
  if (post && foreign && (path.ends_with(invitePath) || path.ends_with(ticketPath))) {
    co_await respond(stream, request, http::status::forbidden,
                     errorBody("This page may not use this relay."));
  } else if (post && path.ends_with(invitePath)) {
    co_await createInvite(s, stream, request);
  } else if (post && path.ends_with(ticketPath)) {
    co_await createTicket(s, stream, request);
  } else if (const auto id = after(path, "/s/"); id && request.method() == http::verb::get) {
    co_await showInvite(s, stream, request, *id, client);
  } else if (const auto name = after(path, "/downloads/");
             name && request.method() == http::verb::get) {
    co_await download(s, stream, request, *name);
  } else if (request.method() == http::verb::get && !path.starts_with("/api/")) {
    co_await webFile(s, stream, request, path);
  } else {
    co_await respond(stream, request, http::status::not_found, errorBody("Not found."));
  }
}

}  // namespace

template <typename Stream>
asio::awaitable<void> State::serve(Stream stream, std::string address, Slot slot) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kMaxRequestBody);
  beast::get_lowest_layer(stream).expires_after(options.authTimeout);
  error_code ec;
  co_await http::async_read(stream, buffer, parser, redirect(ec));
  if (ec) co_return;
  auto request = parser.release();
  beast::get_lowest_layer(stream).expires_never();

  auto target = boost::urls::parse_origin_form(request.target());
  if (!target) co_return co_await refuse(stream, request, http::status::bad_request);
  const std::string path(target->path());
  Query query;
  for (auto param : target->params()) query[std::string(param.key)] = std::string(param.value);
  const std::string client = clientOf(address, request["X-Forwarded-For"]);
  // A browser names the page behind a request in Origin; a page of another site may not use
  // the API, even with a token it holds. Requests without Origin are no browser's.
  const bool foreign = !siteOrigin::allowed(
      request[http::field::origin],
      siteOrigin::own(options.publicSite, siteGiven, tls.has_value(), request[http::field::host]));

  if (!websocket::is_upgrade(request)) {
    bool unavailable = false;
    try {
      co_await answer(*this, stream, request, path, client, foreign);
    } catch (const RelayStore::Unavailable& e) {
      log(std::string("refused a request: ") + e.what());
      unavailable = true;
    }
    if (unavailable) {
      co_await respond(stream, request, http::status::service_unavailable,
                       errorBody("The relay can't take this request right now. Try again in a "
                                 "moment."));
    }
    co_return;
  }

  if (foreign) co_return co_await refuse(stream, request, http::status::forbidden);
  // A draining instance takes no new link: the load balancer sends it elsewhere.
  if (draining) co_return co_await refuse(stream, request, http::status::service_unavailable);
  store->tidy();
  if (path == "/api/share/agent" || path == "/api/share/viewer") {
    const Side side = path == "/api/share/agent" ? Side::agent : Side::viewer;
    co_return co_await joinInvite(*this, std::move(stream), request, query, client, side,
                                  std::move(slot));
  }
  if (path == "/api/share/host") {
    co_return co_await serveHost(*this, std::move(stream), request, query, client, std::move(slot));
  }
  if (path == "/api/share/connect") {
    co_return co_await serveConnect(*this, std::move(stream), request, query, std::move(slot));
  }
  co_await refuse(stream, request, http::status::not_found);
}

asio::awaitable<void> State::internalLoop() {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await internalAcceptor.async_accept(redirect(ec));
    if (ec) {
      if (stopped) co_return;
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(redirect(ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(io, serveInstance(shared_from_this(), beast::tcp_stream(std::move(socket))),
                   asio::detached);
  }
}

asio::awaitable<void> State::presenceLoop(std::weak_ptr<State> weak) {
  for (;;) {
    // Held only while a round runs (as housekeeping does), so the loop never keeps a relay
    // that has been let go alive.
    auto self = weak.lock();
    if (!self || self->stopped) co_return;
    try {
      if (!self->advertised.empty()) {
        co_await self->store->announce(self->instanceId, self->advertised,
                                       self->presenceLifetime());
      }
      // A slice of the waiting computers each round, each computer in the same slice every
      // time, so that every one is refreshed once per `hostRefresh` whatever its links'
      // unpaired time-out; the entries of an instance that dies lapse soon after.
      const auto slices = static_cast<std::uint64_t>(
          std::max<std::int64_t>(1, self->options.hostRefresh / self->options.presence));
      const std::uint64_t slice = self->presenceRounds++ % slices;
      if (self->hosts.computers() != 0) {
        std::vector<std::string> ids;
        std::vector<bool> proven;
        for (auto& id : self->hosts.computerIds()) {
          if (std::hash<std::string>{}(id) % slices != slice) continue;
          proven.push_back(self->hosts.hasProven(id));
          ids.push_back(std::move(id));
        }
        if (!ids.empty()) {
          co_await self->store->refreshHosts(std::move(ids), self->instanceId, self->hostLifetime(),
                                             std::move(proven));
        }
      }
    } catch (const RelayStore::Unavailable&) {
      // Logged by the connection; the next round tries again.
    }
    asio::steady_timer timer(self->io, self->options.presence);
    self.reset();
    error_code ec;
    co_await timer.async_wait(redirect(ec));
  }
}

asio::awaitable<void> State::acceptLoop() {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(redirect(ec));
    if (ec) {
      if (stopped) co_return;
      if (ec == boost::system::errc::too_many_files_open ||
          ec == boost::system::errc::too_many_files_open_in_system ||
          ec == boost::system::errc::not_enough_memory ||
          ec == boost::system::errc::no_buffer_space) {
        // Linux reports a full table before it looks for a connection, so retrying at once
        // would spin whether one waits or not. Wait until one does; the reserve descriptor
        // then makes room to take it and turn it away. Without one, wait for links to close.
        co_await acceptor.async_wait(tcp::acceptor::wait_read, redirect(ec));
        if (stopped) co_return;
        if (reserveFd >= 0) {
          ::close(reserveFd);
          tcp::socket waiting(io);
          error_code acceptEc;
          acceptor.non_blocking(true, acceptEc);
          acceptor.accept(waiting, acceptEc);
          if (!acceptEc) turnAway(waiting, "503 Service Unavailable");
          reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        if (reserveFd < 0) {
          asio::steady_timer pause(io, std::chrono::milliseconds(100));
          co_await pause.async_wait(redirect(ec));
        }
      }
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::string address = socket.remote_endpoint(ec).address().to_string();
    if (ec) continue;
    // A trusted proxy carries many clients: it is held to the total only, and each client it
    // forwards is counted by its forwarded address where codes are guessed.
    relayLimits::ConnectionTable::Refusal refusal{};
    Slot slot = connections->take(
        trustedProxy(address) ? std::string() : relayLimits::clientKey(address), refusal);
    if (!slot) {
      turnAway(socket, refusal == relayLimits::ConnectionTable::Refusal::tooManyFromClient
                           ? "429 Too Many Requests"
                           : "503 Service Unavailable");
      continue;
    }
    auto self = shared_from_this();
    if (tls) {
      asio::co_spawn(
          io,
          [self, s = std::move(socket), address,
           slot = std::move(slot)]() mutable -> asio::awaitable<void> {
            ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(s)), *self->tls);
            beast::get_lowest_layer(stream).expires_after(self->options.authTimeout);
            error_code handshake;
            co_await stream.async_handshake(ssl::stream_base::server, redirect(handshake));
            if (handshake) co_return;
            co_await self->serve(std::move(stream), address, std::move(slot));
          },
          asio::detached);
    } else {
      asio::co_spawn(
          io,
          [self, s = std::move(socket), address,
           slot = std::move(slot)]() mutable -> asio::awaitable<void> {
            co_await self->serve(beast::tcp_stream(std::move(s)), address, std::move(slot));
          },
          asio::detached);
    }
  }
}

RelayServer::RelayServer(asio::io_context& io, RelayServerOptions options)
    : state_(std::make_shared<State>(io, std::move(options))) {}

RelayServer::~RelayServer() { stop(); }

void RelayServer::start() {
  auto& s = *state_;
  if (s.options.tlsCertificate && s.options.tlsKey) {
    s.tls.emplace(ssl::context::tls_server);
    s.tls->use_certificate_chain_file(*s.options.tlsCertificate);
    s.tls->use_private_key_file(*s.options.tlsKey, ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address(s.options.address), s.options.port);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  if (s.options.publicSite.empty()) s.options.publicSite = site();
  if (s.options.internalAddress) {
    if (s.options.clusterSecret.empty()) {
      throw std::invalid_argument("an internal listener needs the cluster secret");
    }
    const tcp::endpoint inside(asio::ip::make_address(*s.options.internalAddress),
                               s.options.internalPort);
    s.internalAcceptor.open(inside.protocol());
    s.internalAcceptor.set_option(tcp::acceptor::reuse_address(true));
    s.internalAcceptor.bind(inside);
    s.internalAcceptor.listen();
    s.advertised =
        s.options.internalAdvertise.empty() ? internalListening() : s.options.internalAdvertise;
    asio::co_spawn(s.io, s.internalLoop(), asio::detached);
  }
  if (s.options.redis) asio::co_spawn(s.io, State::presenceLoop(state_), asio::detached);
  asio::co_spawn(s.io, s.acceptLoop(), asio::detached);
  s.startHousekeeping();
}

void RelayServer::stop() {
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  error_code ignored;
  state_->acceptor.close(ignored);
  state_->internalAcceptor.close(ignored);
  state_->endSessions();
}

std::string RelayServer::internalListening() const {
  error_code ec;
  const auto endpoint = state_->internalAcceptor.local_endpoint(ec);
  if (ec) return {};
  const auto address = endpoint.address();
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
         std::to_string(endpoint.port());
}

void RelayServer::drain(std::function<void()> done) {
  auto& s = *state_;
  if (s.stopped || s.draining) {
    if (done) done();
    return;
  }
  s.draining = true;
  s.log("draining: taking no new links");
  // Links without a partner have no session to finish: they go now and come back through
  // another instance (installed computers reconnect with their back-off).
  for (const auto& [key, weak] : s.peers) {
    if (auto peer = weak.lock(); peer && !peer->paired) {
      s.closeSoon(std::move(peer), CloseCode::tryAgainLater, "");
    }
  }
  asio::co_spawn(
      s.io,
      [state = state_, done = std::move(done)]() -> asio::awaitable<void> {
        const auto deadline = Clock::now() + state->options.drainTimeout;
        asio::steady_timer timer(state->io);
        for (;;) {
          const bool sessions =
              std::any_of(state->peers.begin(), state->peers.end(), [](const auto& entry) {
                const auto peer = entry.second.lock();
                return peer && !peer->ended && !peer->partner.expired();
              });
          if (!sessions || Clock::now() >= deadline || state->stopped) break;
          // Sessions end at their own pace; a short poll keeps this free of hooks in every
          // place a link can end.
          timer.expires_after(
              std::min<Clock::duration>(std::chrono::milliseconds(200), deadline - Clock::now()));
          error_code ec;
          co_await timer.async_wait(redirect(ec));
        }
        state->log("drained");
        if (!state->stopped) {
          state->stopped = true;
          error_code ignored;
          state->acceptor.close(ignored);
          state->endSessions();
        }
        if (done) done();
      },
      asio::detached);
}

void RelayServer::setFrameTap(std::shared_ptr<FrameTap> tap) { state_->tap = std::move(tap); }

void RelayServer::setClaimHook(ClaimHook hook) { state_->claimHook = std::move(hook); }

std::uint16_t RelayServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string RelayServer::listening() const {
  const auto endpoint = state_->acceptor.local_endpoint();
  const auto address = endpoint.address();
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
         std::to_string(endpoint.port());
}

std::string RelayServer::site() const {
  return std::string(state_->tls ? "https://" : "http://") + listening();
}

RelayServer::Tables RelayServer::tables() const {
  const State& s = *state_;
  Tables t;
  s.store->count(t);
  t.waitingComputers = s.hosts.computers();
  t.connections = s.connections->open();
  t.connectionClients = s.connections->clients();
  t.links = s.peers.size();
  t.waitingHosts = s.waitingHosts->waiting();
  t.waitingHostClients = s.waitingHosts->clients();
  for (const auto& [id, claims] : s.claims) {
    t.joining += static_cast<std::size_t>(claims.agent + claims.viewer);
    t.instancesWaiting += claims.waiters.size();
  }
  return t;
}

std::vector<RelayAccount> RelayServer::readAccounts(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto parsed = jsonInput::object(text, kMaxAccountsFile);
  if (!parsed) throw std::runtime_error(path + " is not a JSON object");
  const json& file = *parsed;
  std::vector<RelayAccount> accounts;
  for (const auto& a : file.at("accounts")) {
    accounts.push_back({a.at("token").get<std::string>(), a.value("name", ""), a.value("email", ""),
                        a.value("provider", "")});
  }
  return accounts;
}
