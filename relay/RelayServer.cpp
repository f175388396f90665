// The relay service. The only server-side source file that includes Beast.
#include "RelayServer.hpp"

#include <algorithm>
#include <deque>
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

#include "base/AsyncMutex.hpp"
#include "base/Bytes.hpp"
#include "base/Json.hpp"
#include "e2e/Crypto.hpp"
#include "relay/CloseCodes.hpp"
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

namespace {

constexpr std::size_t kMaxRequestBody = 65536;
constexpr std::size_t kMaxAccountsFile = 16 << 20;

using Request = http::request<http::string_body>;
using Query = std::map<std::string, std::string>;

auto redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// A query item's value; empty when the item is absent.
std::string valueOf(const Query& query, const char* key) {
  const auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

// One accepted WebSocket, whatever carries it. Writes are serialised; a close goes after
// the writes queued before it.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  virtual ~Peer() = default;
  virtual asio::awaitable<std::optional<RelayFrame>> read() = 0;
  virtual asio::awaitable<bool> write(bool binary, std::span<const std::uint8_t> data) = 0;
  virtual asio::awaitable<void> closeWith(std::uint16_t code, std::string reason) = 0;

  asio::awaitable<bool> writeJson(const json& message) {
    const std::string text = message.dump();
    co_return co_await write(false, bytes::of(text));
  }

  // Set when paired; cleared when either side ends.
  std::weak_ptr<Peer> partner;
  bool ended = false;
  std::string role;  // "agent", "host", "viewer" (for log lines)
};

template <typename Stream>
class PeerOn : public Peer {
 public:
  explicit PeerOn(Stream stream) : ws_(std::move(stream)), writing_(ws_.get_executor()) {
    ws_.read_message_max(8388608);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(262144);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(20);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
  }

  websocket::stream<Stream>& ws() { return ws_; }

  asio::awaitable<std::optional<RelayFrame>> read() override {
    // Kept for the link's life so that large frames do not regrow a buffer each time.
    auto& buffer = readBuffer_;
    buffer.consume(buffer.size());
    error_code ec;
    co_await ws_.async_read(buffer, redirect(ec));
    if (ec) co_return std::nullopt;
    const auto data = buffer.data();
    RelayFrame frame{ws_.got_binary(), ByteBuffer(data.size())};
    std::memcpy(frame.data.data(), data.data(), data.size());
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

std::string randomText(std::size_t length, std::string_view alphabet) {
  const auto random = crypto::randomBytes(length);
  std::string out;
  for (std::uint8_t b : random) out.push_back(alphabet[b % alphabet.size()]);
  return out;
}

// The two sides of an invite.
enum class Side { agent, viewer };

Side otherSide(Side side) { return side == Side::agent ? Side::viewer : Side::agent; }
const char* roleOf(Side side) { return side == Side::agent ? "agent" : "viewer"; }

// Two links made partners, and what each is told about it.
struct Pairing {
  std::shared_ptr<Peer> first, second;
  json toFirst, toSecond;
};

// Tells both partners that they are paired, the first one first.
asio::awaitable<void> announce(Pairing pairing) {
  co_await pairing.first->writeJson(pairing.toFirst);
  co_await pairing.second->writeJson(pairing.toSecond);
}

}  // namespace

struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
  struct Invite {
    struct Slot {
      bool joined = false;  // once per side: a side that has left cannot come back
      std::weak_ptr<Peer> link;
    };
    std::string id, code, link, viewerKey;
    Clock::time_point expires;
    RelayAccount account;
    std::optional<std::string> purpose;
    Slot agent, viewer;
    bool paired = false;

    Slot& slot(Side side) { return side == Side::agent ? agent : viewer; }
  };

  asio::io_context& io;
  RelayServerOptions options;
  std::shared_ptr<FrameTap> tap;
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;
  std::map<std::string, Invite> invites;                          // by id
  std::map<std::string, std::string> codes;                       // code -> id
  std::map<std::string, std::deque<std::weak_ptr<Peer>>> hosts;   // host id -> waiting links
  std::map<std::string, std::deque<Clock::time_point>> failures;  // client address -> times
  std::vector<std::weak_ptr<Peer>> peers;                         // every accepted link
  bool stopped = false;

  State(asio::io_context& context, RelayServerOptions o)
      : io(context), options(std::move(o)), acceptor(context) {}

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  const RelayAccount* account(std::string_view authorization) const {
    constexpr std::string_view bearer = "Bearer ";
    if (authorization.substr(0, bearer.size()) != bearer) return nullptr;
    const auto token = authorization.substr(bearer.size());
    for (const auto& a : options.accounts) {
      // Tokens are compared in constant time: this is a credential check.
      if (crypto::equalConstantTime(bytes::of(a.token), bytes::of(token))) {
        return &a;
      }
    }
    return nullptr;
  }

  void expire() {
    const auto now = Clock::now();
    for (auto it = invites.begin(); it != invites.end();) {
      const Invite& invite = it->second;
      if (invite.expires < now && invite.agent.link.expired() && invite.viewer.link.expired()) {
        codes.erase(invite.code);
        it = invites.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool tooManyFailures(const std::string& address) {
    auto& times = failures[address];
    const auto cutoff = Clock::now() - options.failureWindow;
    while (!times.empty() && times.front() < cutoff) times.pop_front();
    return static_cast<int>(times.size()) >= options.maxFailedCodes;
  }

  void failed(const std::string& address) { failures[address].push_back(Clock::now()); }

  // --- HTTP side ---

  template <typename Stream>
  asio::awaitable<void> respond(Stream& stream, const Request& request, http::status status,
                                const json& body) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::content_type, "application/json");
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

  // POST "api/share/invites", under whatever path the site has.
  template <typename Stream>
  asio::awaitable<void> createInvite(Stream& stream, const Request& request) {
    const RelayAccount* who = account(request[http::field::authorization]);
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
    expire();
    Invite invite;
    do {
      invite.id = randomText(10, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ23456789");
    } while (invites.count(invite.id));
    do {
      invite.code = randomText(9, "0123456789");
    } while (codes.count(invite.code));
    invite.viewerKey = Unattended::newSecret();
    invite.link = options.publicSite + "/s/" + invite.id;
    invite.expires = Clock::now() + options.inviteLifetime;
    invite.account = *who;
    if (body.contains("purpose") && body["purpose"].is_string())
      invite.purpose = body["purpose"].get<std::string>();
    json answer;
    answer["id"] = invite.id;
    answer["code"] = invite.code;
    answer["link"] = invite.link;
    answer["viewerKey"] = invite.viewerKey;
    answer["expiresIn"] = options.inviteLifetime.count();
    codes[invite.code] = invite.id;
    invites[invite.id] = std::move(invite);
    log("invite created");
    co_await respond(stream, request, http::status::ok, answer);
  }

  // --- pairing ---

  // Makes two links partners. Nothing here suspends, so no other link can pair with either of
  // them in between; the caller announces the pairing afterwards.
  Pairing pairUp(std::shared_ptr<Peer> first, std::shared_ptr<Peer> second, json toFirst,
                 json toSecond) {
    first->partner = second;
    second->partner = first;
    log("paired " + first->role + " with " + second->role);
    return {std::move(first), std::move(second), std::move(toFirst), std::move(toSecond)};
  }

  // The invite a joining side names. An agent names it by its code or link (the link wins when
  // both name one); a viewer by its id, proving with the viewer key that it made the invite.
  std::map<std::string, Invite>::iterator findInvite(Side side, const Query& query) {
    if (side == Side::viewer) {
      const auto it = invites.find(valueOf(query, "id"));
      if (it == invites.end() || !crypto::equalConstantTime(bytes::of(it->second.viewerKey),
                                                            bytes::of(valueOf(query, "key")))) {
        return invites.end();
      }
      return it;
    }
    std::string id;
    if (const auto code = query.find("code"); code != query.end()) {
      if (const auto named = codes.find(code->second); named != codes.end()) id = named->second;
    }
    if (const auto link = query.find("link"); link != query.end() && invites.count(link->second))
      id = link->second;
    return invites.find(id);
  }

  // "/api/share/agent" and "/api/share/viewer": one side of an invite joins. The first of the
  // two to arrive hears "waiting"; the second hears "waiting" too, and then both hear "paired".
  template <typename Stream>
  asio::awaitable<void> joinInvite(Stream stream, const Request& request, const Query& query,
                                   const std::string& address, Side side) {
    // Codes are short enough to guess, so wrong ones are counted per address; invite ids with
    // their viewer keys are not.
    const bool byCode = side == Side::agent;
    if (byCode && tooManyFailures(address)) {
      co_return co_await refuse(stream, request, http::status::too_many_requests);
    }
    auto it = findInvite(side, query);
    if (it == invites.end() || it->second.expires < Clock::now() || it->second.slot(side).joined) {
      if (byCode) failed(address);
      co_return co_await refuse(stream, request, http::status::not_found);
    }
    it->second.slot(side).joined = true;
    const std::string id = it->first;
    auto peer = co_await accept(std::move(stream), request, roleOf(side));
    if (!peer) co_return;
    it = invites.find(id);
    if (it == invites.end()) co_return;
    Invite& invite = it->second;
    invite.slot(side).link = peer;

    // Pairing is decided here, before anything suspends: when both sides join at the same
    // moment, only the second to get this far finds its partner, so the invite is paired
    // exactly once. The writes come after, "waiting" first. The partner's own "waiting" has
    // been written already or holds its link's write lock, so it too hears "waiting" first.
    std::optional<Pairing> pairing;
    if (auto partner = invite.slot(otherSide(side)).link.lock();
        partner && !partner->ended && !invite.paired) {
      invite.paired = true;
      const bool agentJoins = side == Side::agent;
      pairing = pairUp(agentJoins ? peer : partner, agentJoins ? partner : peer,
                       pairedForAgent(invite), message("paired"));
    }
    co_await peer->writeJson(message("waiting"));
    if (pairing) co_await announce(std::move(*pairing));
    co_return co_await follow(peer, side == Side::agent);
  }

  json pairedForAgent(const Invite& invite) const {
    json toAgent = message("paired");
    toAgent["viewer"] = invite.account.name;
    toAgent["email"] = invite.account.email;
    toAgent["provider"] = invite.account.provider;
    if (invite.purpose) toAgent["purpose"] = *invite.purpose;
    return toAgent;
  }

  // "/api/share/host": an installed computer waits for its owner's viewer.
  template <typename Stream>
  asio::awaitable<void> serveHost(Stream stream, const Request& request, const Query& query) {
    const std::string id = valueOf(query, "id");
    const std::string authorization(request[http::field::authorization]);
    constexpr std::string_view agentScheme = "Agent ";
    // A host link is self-certifying: its id must be the computer ID of its secret.
    if (authorization.rfind(agentScheme, 0) != 0 ||
        Unattended::hostId(authorization.substr(agentScheme.size())) != id ||
        !Unattended::isHostId(id)) {
      co_return co_await refuse(stream, request, http::status::unauthorized);
    }
    auto peer = co_await accept(std::move(stream), request, "host");
    if (!peer) co_return;
    hosts[id].push_back(peer);
    co_await peer->writeJson(message("waiting"));
    asio::co_spawn(
        io,
        [self = shared_from_this(), peer]() -> asio::awaitable<void> {
          co_await self->keepAlive(peer);
        },
        asio::detached);
    co_return co_await follow(peer, true);
  }

  // "/api/share/connect": a signed-in viewer asks for an installed computer's waiting link.
  template <typename Stream>
  asio::awaitable<void> serveConnect(Stream stream, const Request& request, const Query& query) {
    const RelayAccount* who = account(request[http::field::authorization]);
    if (!who) co_return co_await refuse(stream, request, http::status::unauthorized);
    const RelayAccount viewerAccount = *who;
    auto peer = co_await accept(std::move(stream), request, "viewer");
    if (!peer) co_return;
    std::shared_ptr<Peer> host = takeWaitingHost(valueOf(query, "id"));
    if (!host) {
      log("no host link for a viewer");
      co_await peer->closeWith(CloseCode::computerOffline, "");
      co_return;
    }
    json toHost = message("paired");
    toHost["viewer"] = viewerAccount.name;
    toHost["email"] = viewerAccount.email;
    Pairing pairing = pairUp(host, peer, std::move(toHost), message("paired"));
    co_await announce(std::move(pairing));
    co_return co_await follow(peer, false);
  }

  // The oldest link of a computer that still waits unpaired, taken off its queue.
  std::shared_ptr<Peer> takeWaitingHost(const std::string& id) {
    const auto queue = hosts.find(id);
    if (queue == hosts.end()) return nullptr;
    auto& waiting = queue->second;
    std::shared_ptr<Peer> host;
    while (!waiting.empty() && !host) {
      host = waiting.front().lock();
      waiting.pop_front();
      if (host && (host->ended || !host->partner.expired())) host.reset();
    }
    if (waiting.empty()) hosts.erase(queue);
    return host;
  }

  // --- passing frames ---

  // Reads one peer until it ends, passing frames to its partner once paired; then ends the
  // partner's session too.
  asio::awaitable<void> follow(std::shared_ptr<Peer> peer, bool fromAgentSide) {
    for (;;) {
      auto frame = co_await peer->read();
      if (!frame) break;
      auto partner = peer->partner.lock();
      if (!partner) continue;  // nothing is passed before pairing
      if (!co_await pass(*partner, std::move(*frame), fromAgentSide)) break;
    }
    peer->ended = true;
    if (auto partner = peer->partner.lock()) {
      partner->partner.reset();
      peer->partner.reset();
      log("closed " + peer->role + " link; ending its partner's session");
      co_await partner->closeWith(CloseCode::normal, "The session ended.");
    } else {
      log("closed " + peer->role + " link");
    }
    co_await peer->closeWith(CloseCode::normal, "");
  }

  // Waiting for the partner's write before reading on is the back-pressure: a slow partner
  // stops us reading from a fast one, so at most one frame is buffered.
  asio::awaitable<bool> pass(Peer& partner, RelayFrame frame, bool fromAgentSide) {
    if (!tap) co_return co_await partner.write(frame.binary, frame.data);
    const std::vector<RelayFrame> delivered = tap->passing(fromAgentSide, std::move(frame));
    for (const RelayFrame& each : delivered) {
      if (!co_await partner.write(each.binary, each.data)) co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> keepAlive(std::shared_ptr<Peer> host) {
    asio::steady_timer timer(io);
    for (;;) {
      timer.expires_after(options.keepAlive);
      co_await timer.async_wait(asio::use_awaitable);
      if (host->ended || !host->partner.expired()) co_return;
      if (!co_await host->writeJson(message("keepalive"))) co_return;
    }
  }

  // --- one connection ---

  template <typename Stream>
  asio::awaitable<void> serve(Stream stream, std::string address) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(20));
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

    if (!websocket::is_upgrade(request)) {
      constexpr std::string_view invitePath = "/api/share/invites";
      if (request.method() == http::verb::post && path.ends_with(invitePath)) {
        co_await createInvite(stream, request);
      } else {
        co_await respond(stream, request, http::status::not_found, errorBody("Not found."));
      }
      co_return;
    }

    expire();
    if (path == "/api/share/agent") {
      co_return co_await joinInvite(std::move(stream), request, query, address, Side::agent);
    }
    if (path == "/api/share/viewer") {
      co_return co_await joinInvite(std::move(stream), request, query, address, Side::viewer);
    }
    if (path == "/api/share/host") co_return co_await serveHost(std::move(stream), request, query);
    if (path == "/api/share/connect") {
      co_return co_await serveConnect(std::move(stream), request, query);
    }
    co_await refuse(stream, request, http::status::not_found);
  }

  // Completes the WebSocket upgrade and registers the link, so that `stop` can end it.
  template <typename Stream>
  asio::awaitable<std::shared_ptr<Peer>> accept(Stream stream, const Request& request,
                                                std::string role) {
    auto peer = std::make_shared<PeerOn<Stream>>(std::move(stream));
    peer->role = std::move(role);
    error_code ec;
    co_await peer->ws().async_accept(request, redirect(ec));
    if (ec) co_return nullptr;
    if (stopped) {
      co_await peer->closeWith(CloseCode::normal, "");
      co_return nullptr;
    }
    std::erase_if(peers, [](const std::weak_ptr<Peer>& p) { return p.expired(); });
    peers.push_back(peer);
    co_return peer;
  }

  // Ends every accepted link with a normal close. Partners are parted first, so that each end
  // hears this close rather than its partner's "The session ended.".
  void endSessions() {
    std::vector<std::shared_ptr<Peer>> live;
    for (const auto& weak : peers) {
      if (auto peer = weak.lock()) live.push_back(std::move(peer));
    }
    peers.clear();
    for (const auto& peer : live) peer->partner.reset();
    for (auto& peer : live) {
      asio::co_spawn(
          io,
          [peer = std::move(peer)]() -> asio::awaitable<void> {
            co_await peer->closeWith(CloseCode::normal, "");
          },
          asio::detached);
    }
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(redirect(ec));
      if (ec) {
        if (stopped) co_return;
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      std::string address = socket.remote_endpoint(ec).address().to_string();
      auto self = shared_from_this();
      if (tls) {
        asio::co_spawn(
            io,
            [self, s = std::move(socket), address]() mutable -> asio::awaitable<void> {
              ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(s)), *self->tls);
              beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(20));
              error_code handshake;
              co_await stream.async_handshake(ssl::stream_base::server, redirect(handshake));
              if (handshake) co_return;
              co_await self->serve(std::move(stream), address);
            },
            asio::detached);
      } else {
        asio::co_spawn(
            io,
            [self, s = std::move(socket), address]() mutable -> asio::awaitable<void> {
              co_await self->serve(beast::tcp_stream(std::move(s)), address);
            },
            asio::detached);
      }
    }
  }
};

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
  asio::co_spawn(s.io, s.acceptLoop(), asio::detached);
}

void RelayServer::stop() {
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  error_code ignored;
  state_->acceptor.close(ignored);
  state_->endSessions();
}

void RelayServer::setFrameTap(std::shared_ptr<FrameTap> tap) { state_->tap = std::move(tap); }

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
