// The encryption handshake on a freshly paired relay link: one clear hello each way, then
// both ends derive the same session keys.
//
// The hellos cross on the wire, so without more a relay in the middle could answer the viewer
// first (fixing the viewer's check number) and then try key after key towards the agent until
// the agent's number came out the same. Current ends therefore add a commit-then-reveal step:
// the agent's hello carries a commitment to a random nonce of its own; the viewer sends its own
// nonce only once it holds that commitment; only then does the agent reveal its nonce, which
// the viewer checks against the commitment. Both nonces end the transcript that the keys and
// the number come from. Whoever sits in the middle has to fix everything it sends each side
// before it learns that side's random value, so it can no longer search: it matches the two
// numbers only by chance, one in a million.
//
// Every end of ours takes part in the step, so an end that shows no sign of it (an agent
// without "commit", a viewer without "nonces") is refused as out of date. Falling back to the
// original handshake for it would hand the relay its search back: it could play the step with
// one end and leave it out towards the other.
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/Base64.hpp"
#include "base/Errors.hpp"
#include "base/Secret.hpp"
#include "base/Timers.hpp"
#include "e2e/Crypto.hpp"
#include "e2e/SecureSession.hpp"
#include "relay/RelayLink.hpp"

namespace asio = boost::asio;

namespace {

constexpr const char* kKeyUnreadable = "The other side's encryption key couldn't be read.";
constexpr const char* kUnexpected = "The other side sent something unexpected.";
constexpr const char* kCommitBroken =
    "The encrypted connection couldn't be checked, so nothing was shared. Try again.";
constexpr const char* kStoppedResponding =
    "The Quillmarch Agent stopped responding. The computer may be asleep or disconnected.";
// The close reason the relay gives a partner whose other side went away.
constexpr const char* kRelaySessionEnded = "The session ended.";

// The commit-then-reveal step's members and messages.
constexpr const char* kCommitMember = "commit";     // agent's hello: Base64 of its commitment
constexpr const char* kNoncesMember = "nonces";     // viewer's hello: 1, it takes part in the step
constexpr const char* kNonceType = "secure-nonce";  // viewer to agent: {"nonce": Base64}
constexpr const char* kRevealType = "secure-reveal";  // agent to viewer: {"nonce": Base64}

bool isHello(const nlohmann::json& message) {
  auto type = message.find("type");
  auto version = message.find("v");
  return type != message.end() && type->is_string() && *type == "secure" &&
         version != message.end() && version->is_number_integer() && *version == 1;
}

bool hasType(const nlohmann::json& message, const char* type) {
  auto it = message.find("type");
  return it != message.end() && it->is_string() && *it == type;
}

bool isNonce(const nlohmann::json& message) { return hasType(message, kNonceType); }
bool isReveal(const nlohmann::json& message) { return hasType(message, kRevealType); }

// The Base64 value under `name` when it decodes to exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> bytesIn(const nlohmann::json& message, const char* name,
                                                 std::size_t size) {
  auto it = message.find(name);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  auto bytes = base64::decode(it->get_ref<const std::string&>());
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// The 65-byte key under `name`, or none when it is missing or malformed.
std::optional<E2E::PublicKey> keyIn(const nlohmann::json& hello, const char* name) {
  const auto bytes = bytesIn(hello, name, 65);
  if (!bytes) return std::nullopt;
  E2E::PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The sentence for an other side that leaves the commit step out.
std::string agentOutOfDate(const std::string& serviceHost) {
  return "The Quillmarch that is connecting is out of date: it needs the latest version from " +
         serviceHost + ".";
}
constexpr const char* kViewerOutOfDate =
    "Their Quillmarch Agent is out of date. Ask them to download it again from the link, then make a new invite.";
constexpr const char* kInstalledOutOfDate =
    "This computer's Quillmarch Agent sent an unsupported encryption handshake. Update the installed agent, then reconnect.";

bool takesNonces(const nlohmann::json& hello) {
  auto it = hello.find(kNoncesMember);
  return it != hello.end() && it->is_number_integer() && *it == 1;
}

nlohmann::json helloWith(const E2E::PublicKey& pub) {
  return {{"type", "secure"}, {"v", 1}, {"pub", base64::encode(pub)}};
}

nlohmann::json nonceMessage(const char* type, std::span<const std::uint8_t> nonce) {
  return {{"type", type}, {"nonce", base64::encode(nonce)}};
}

// Appends one agreement to the input key material, leaving no other copy of the secret.
void appendAgreement(SecretBytes& ikm, const E2E::PrivateKey& key,
                     std::span<const std::uint8_t> peer) {
  auto secret = E2E::agree(key, peer);
  ikm.append(secret);
  secret::wipe(secret.data(), secret.size());
}

// Room for the ephemeral agreement and the static one, reserved up front so the key material
// never moves to a larger buffer and leaves a copy behind.
constexpr std::size_t kIkmCapacity = 64;

std::optional<std::span<const std::uint8_t>> staticSpan(const std::optional<E2E::PublicKey>& key) {
  if (!key) return std::nullopt;
  return std::span<const std::uint8_t>(*key);
}

// The agent's nonce and the viewer's, as the key derivation takes them.
std::span<const std::uint8_t, 2 * E2E::nonceLength> bothNonces(
    const std::vector<std::uint8_t>& nonces) {
  return std::span<const std::uint8_t, 2 * E2E::nonceLength>(nonces.data(), nonces.size());
}

}  // namespace

asio::awaitable<RelayLink::Json> RelayLink::readHello(const std::string& outdated,
                                                      bool installedComputer) {
  co_return co_await readHandshakeMessage(isHello, outdated, outdated, installedComputer);
}

asio::awaitable<RelayLink::Json> RelayLink::readHandshakeMessage(bool (*accepted)(const Json&),
                                                                 std::string_view refused,
                                                                 std::string_view silent,
                                                                 bool installedComputer) {
  // The watchdog holds the link weakly: it must not keep an abandoned link alive.
  // The executor is fetched on its own: GCC 12 destroys the temporaries of a full expression
  // that holds a co_await twice, and the callback below converts into one.
  const auto executor = co_await asio::this_coro::executor;
  async::Watchdog watchdog(executor, helloTimeout_, [weak = weak_from_this()] {
    if (auto link = weak.lock()) link->close();
  });

  std::optional<Json> message;
  std::exception_ptr failure;
  try {
    message = co_await readMessage();
  } catch (...) {
    failure = std::current_exception();
  }
  watchdog.disarm();

  if (message) {
    if (accepted(*message)) co_return std::move(*message);
    throw ShareError(std::string(refused));
  }
  if (isCancellation(failure)) std::rethrow_exception(failure);
  if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
  if (watchdog.fired()) {
    if (installedComputer) throw ShareError(kStoppedResponding, true);
    throw ShareError(std::string(silent));
  }
  // The relay ends a partner's session with this close; for an installed computer it means the
  // daemon went away in the middle of the handshake.
  if (installedComputer && ending_ == Ending::closedWithReason &&
      closeCode() == CloseCode::normal && closeReason() == kRelaySessionEnded) {
    throw ShareError(
        "The Quillmarch Agent disconnected before completing the encrypted handshake. The computer may be asleep or disconnected.",
        true);
  }
  std::rethrow_exception(failure);
}

asio::awaitable<void> RelayLink::secureAsAgent(const E2E::PrivateKey* staticKey) {
  const E2E::PrivateKey ephemeral = E2E::newKey();
  const E2E::PublicKey agentPub = E2E::publicBytes(ephemeral);
  std::optional<E2E::PublicKey> staticPub;
  if (staticKey) staticPub = E2E::publicBytes(*staticKey);
  const auto agentNonce = crypto::randomBytes(E2E::nonceLength);

  Json hello = helloWith(agentPub);
  if (staticPub) hello["static"] = base64::encode(*staticPub);
  hello[kCommitMember] = base64::encode(E2E::commitment(agentPub, agentNonce));
  co_await send(hello);

  const std::string outdated =
      "The Quillmarch that is connecting is out of date (from before encryption): it needs the latest version from " +
      serviceHost_ + ".";
  const Json theirs = co_await readHello(outdated, false);
  const auto viewerPub = keyIn(theirs, "pub");
  if (!viewerPub) throw ShareError(kKeyUnreadable);

  if (!takesNonces(theirs)) throw ShareError(agentOutOfDate(serviceHost_));

  SecretBytes ikm(kIkmCapacity);
  appendAgreement(ikm, ephemeral, *viewerPub);
  if (staticKey) appendAgreement(ikm, *staticKey, *viewerPub);

  // The nonce is revealed only after the viewer's own has arrived: from then on nothing the
  // other side sends can change the outcome.
  const Json step = co_await readHandshakeMessage(isNonce, kUnexpected, kUnexpected, false);
  const auto viewerNonce = bytesIn(step, "nonce", E2E::nonceLength);
  if (!viewerNonce) throw ShareError(kUnexpected);
  const Json reveal = nonceMessage(kRevealType, agentNonce);
  co_await send(reveal);
  std::vector<std::uint8_t> nonces = agentNonce;
  nonces.insert(nonces.end(), viewerNonce->begin(), viewerNonce->end());
  const auto keys =
      E2E::deriveKeys(ikm, *viewerPub, agentPub, staticSpan(staticPub), bothNonces(nonces));
  secure_ = std::make_unique<SecureSession>(keys.agentToViewer, keys.viewerToAgent, keys.checkCode);
}

asio::awaitable<void> RelayLink::secureAsViewer(std::optional<std::string> expectedHostId) {
  const E2E::PrivateKey ephemeral = E2E::newKey();
  const E2E::PublicKey viewerPub = E2E::publicBytes(ephemeral);
  Json hello = helloWith(viewerPub);
  hello[kNoncesMember] = 1;
  co_await send(hello);

  const bool installed = expectedHostId.has_value();
  const std::string outdated =
      installed
          ? "This computer's Quillmarch Agent sent an unsupported encryption handshake. Update the installed agent, then reconnect."
          : "Their Quillmarch Agent is out of date (from before encryption). Ask them to download it again from the link, then make a new invite.";
  const Json theirs = co_await readHello(outdated, installed);
  const auto agentPub = keyIn(theirs, "pub");
  if (!agentPub) throw ShareError(kKeyUnreadable);
  const auto staticPub = keyIn(theirs, "static");
  if (expectedHostId &&
      (!staticPub || E2E::hostId(E2E::hostSecret(*staticPub)) != *expectedHostId)) {
    throw ShareError("The computer couldn't prove it is the one you set up. Nothing was shared.");
  }

  const auto commitment = bytesIn(theirs, kCommitMember, E2E::Commitment().size());
  if (!commitment) throw ShareError(installed ? kInstalledOutOfDate : kViewerOutOfDate);

  SecretBytes ikm(kIkmCapacity);
  appendAgreement(ikm, ephemeral, *agentPub);
  if (staticPub) appendAgreement(ikm, ephemeral, *staticPub);

  // Our nonce goes out only now that the agent is bound to its own.
  const auto viewerNonce = crypto::randomBytes(E2E::nonceLength);
  const Json ours = nonceMessage(kNonceType, viewerNonce);
  co_await send(ours);
  const Json step = co_await readHandshakeMessage(isReveal, kUnexpected, kUnexpected, installed);
  const auto agentNonce = bytesIn(step, "nonce", E2E::nonceLength);
  if (!agentNonce ||
      !crypto::equalConstantTime(E2E::commitment(*agentPub, *agentNonce), *commitment)) {
    throw ShareError(kCommitBroken);
  }
  std::vector<std::uint8_t> nonces = *agentNonce;
  nonces.insert(nonces.end(), viewerNonce.begin(), viewerNonce.end());
  const auto keys =
      E2E::deriveKeys(ikm, viewerPub, *agentPub, staticSpan(staticPub), bothNonces(nonces));
  secure_ = std::make_unique<SecureSession>(keys.viewerToAgent, keys.agentToViewer, keys.checkCode);
}
