#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/Secret.hpp"
#include "display/AgentDisplay.hpp"
#include "e2e/E2E.hpp"
#include "unattended/InstalledAgentConfig.hpp"

class RelayLink;

// Unattended access credentials: the computer ID, the owner's password verifier, the
// challenge proofs both sides exchange, and the install offer. The password never reaches
// the agent; it keeps only the verifier. Stateless and thread-safe.
namespace Unattended {

inline constexpr std::int64_t iterations = 210000;
inline constexpr int minPasswordLength = 8;
inline constexpr int maxFailures = 5;
inline constexpr double lockout = 900.0;  // seconds: the lockout and the failure window

// A password verifier, or an accepted install offer: Base64 salt, iteration count, Base64
// 32-byte PBKDF2 output.
struct Verifier {
  std::string salt;
  std::int64_t iterations = 0;
  std::string key;
  friend bool operator==(const Verifier&, const Verifier&) = default;
  // The key stands for the password: every copy wipes it when it goes.
  ~Verifier() { secret::wipe(key.data(), key.capacity()); }
};

// The computer ID of a host secret: the first 32 lowercase hex digits of its SHA-256.
using E2E::hostId;
using E2E::isHostId;

// 32 random bytes as unpadded URL-safe Base64 (43 characters).
std::string newSecret();

Verifier makeVerifier(std::string_view password);

// PBKDF2-HMAC-SHA256 of the password; callers check `iterations` first (at least 1).
std::vector<std::uint8_t> deriveKey(std::string_view password, std::span<const std::uint8_t> salt,
                                    std::uint32_t iterations);

// 16 random bytes in Base64.
std::string newNonce();

// Base64 HMAC-SHA256 under the verifier key of the role label, the agent's nonce and the
// viewer's nonce, one per line. `role` is "viewer" or "agent".
std::string proof(std::span<const std::uint8_t> key, std::string_view role,
                  std::string_view agentNonce, std::string_view viewerNonce);

// Whether `mac` is the proof for these inputs, compared in constant time. False for a
// missing, over-long (more than 200 characters) or malformed `mac`.
bool checkProof(std::span<const std::uint8_t> key, std::string_view role,
                std::string_view agentNonce, std::string_view viewerNonce,
                const std::optional<std::string>& mac);

// The verifier of a valid "install" message, or none.
std::optional<Verifier> readInstallOffer(const nlohmann::json& message);

// A new configuration with a fresh static key for an accepted offer.
InstalledAgentConfig newConfig(const Verifier& offer, std::string ownerEmail,
                               std::string ownerName);

// The viewer's side of the install offer on a paired, secured link: sends a verifier made
// from the password, then waits for the agent's answer. Returns the installed computer, or
// throws ShareError with the agent's refusal or failure.
boost::asio::awaitable<InstalledComputer> install(RelayLink& link, std::string password);

// The viewer's whole side of reaching an installed computer: connect by its saved ID, wait
// for pairing, secure the link against the ID, answer the password challenge with a proof,
// and accept the computer's answer only when it proves it holds the same verifier. `action`
// is "screen" or "uninstall". Returns the secured link; on failure or cancellation the link
// is closed (1000). A computer that sends no challenge within `challengeTimeout` (60 s) after
// the handshake is reported as stopped responding.
boost::asio::awaitable<std::shared_ptr<RelayLink>> connectInstalled(
    std::string site, std::string deviceToken, std::string hostId, std::string password,
    std::string viewerName, std::string action, std::optional<int> maxHeight,
    std::optional<AgentDisplay::Viewport> viewport,
    std::chrono::steady_clock::duration challengeTimeout = std::chrono::seconds(60));

}  // namespace Unattended
