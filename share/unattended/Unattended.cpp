/*
 * Makes and checks the credentials of unattended access. makeVerifier stretches a password into a
 * key, readInstallOffer vets such a verifier when it arrives in a message, and newConfig stores it
 * beside a fresh identity. Later, proof and checkProof both go through proofCode, so the two sides
 * agree only if they hold the same key and the same nonces.
 */
#include "unattended/Unattended.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/Base64.hpp"
#include "base/Bytes.hpp"
#include "e2e/Crypto.hpp"
#include "e2e/DeploymentConstants.hpp"
#include "e2e/E2E.hpp"

namespace Unattended {
namespace {

// The line breaks mark where each field ends; without them the nonces "ab" and "c" would give the
// same code as "a" and "bc". With the role in the message, a viewer's proof can't be returned as
// the agent's.
crypto::Digest proofCode(std::span<const std::uint8_t> key, std::string_view role,
                         std::string_view agentNonce, std::string_view viewerNonce) {
  std::string message;
  message.reserve(deployment::kProofPrefix.size() + role.size() + agentNonce.size() +
                  viewerNonce.size() + 2);
  message.append(deployment::kProofPrefix).append(role);
  message.push_back('\n');
  message.append(agentNonce);
  message.push_back('\n');
  message.append(viewerNonce);
  return crypto::hmacSha256(key, bytes::of(message));
}

}  // namespace

std::string newSecret() {
  auto random = crypto::randomBytes(32);
  std::string text = base64::encode(random);
  crypto::wipe(random.data(), random.size());
  std::string out;
  for (char c : text) {
    if (c == '=') continue;
    // 32 bytes encode to 44 characters with one "=", which is dropped to leave 43.
    out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  crypto::wipe(text.data(), text.size());
  return out;
}

// The salt is new on each call, so the same password gives a different verifier every time. The
// local key is wiped once its Base64 copy is in the result.
Verifier makeVerifier(std::string_view password) {
  const auto salt = crypto::randomBytes(16);
  auto key = crypto::pbkdf2Sha256(password, salt, static_cast<std::uint32_t>(iterations));
  Verifier verifier{base64::encode(salt), iterations, base64::encode(key)};
  crypto::wipe(key.data(), key.size());
  return verifier;
}

// Gives the key of an existing verifier only when passed that verifier's own salt, decoded, and
// its own round count.
std::vector<std::uint8_t> deriveKey(std::string_view password, std::span<const std::uint8_t> salt,
                                    std::uint32_t rounds) {
  auto key = crypto::pbkdf2Sha256(password, salt, rounds);
  std::vector<std::uint8_t> out(key.begin(), key.end());
  crypto::wipe(key.data(), key.size());
  return out;
}

// The text is 24 characters long, within the 16 to 64 that UnattendedGate::check accepts for a
// viewer's nonce.
std::string newNonce() { return base64::encode(crypto::randomBytes(16)); }

std::string proof(std::span<const std::uint8_t> key, std::string_view role,
                  std::string_view agentNonce, std::string_view viewerNonce) {
  return base64::encode(proofCode(key, role, agentNonce, viewerNonce));
}

bool checkProof(std::span<const std::uint8_t> key, std::string_view role,
                std::string_view agentNonce, std::string_view viewerNonce,
                const std::optional<std::string>& mac) {
  // Bounded before any decoding or HMAC work, so a peer cannot make us chew on megabytes.
  if (!mac || mac->size() > 200) return false;
  const auto given = base64::decode(*mac);
  // A genuine code is 32 bytes, or 44 Base64 characters, so the length is settled before the
  // comparison.
  if (!given || given->size() != 32) return false;
  const auto expected = proofCode(key, role, agentNonce, viewerNonce);
  return crypto::equalConstantTime(expected, *given);
}

std::optional<Verifier> readInstallOffer(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  auto textOf = [&](const char* name) -> const std::string* {
    auto it = message.find(name);
    return it != message.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* type = textOf("type");
  if (!type || *type != "install") return std::nullopt;
  const std::string* salt = textOf("salt");
  if (!salt) return std::nullopt;
  const std::string* key = textOf("key");
  if (!key) return std::nullopt;
  auto it = message.find("iterations");
  if (it == message.end() || !it->is_number()) return std::nullopt;
  // Read as a double so that 210000 and 210000.0 both pass while 210000.5 fails. The range test
  // also keeps the cast to an integer below exact.
  const double value = it->get<double>();
  if (std::floor(value) != value || value < 10000 || value > 10000000) return std::nullopt;
  const auto saltBytes = base64::decode(*salt);
  if (!saltBytes || saltBytes->size() < 16 || saltBytes->size() > 64) return std::nullopt;
  const auto keyBytes = base64::decode(*key);
  if (!keyBytes || keyBytes->size() != 32) return std::nullopt;
  return Verifier{*salt, static_cast<std::int64_t>(value), *key};
}

// The steps follow the identity chain: public key, then secret, then ID, each computed from the
// one before. `ownerEmail` must not be empty or isComplete will reject the result. `site` is not
// set here.
InstalledAgentConfig newConfig(const Verifier& offer, std::string ownerEmail,
                               std::string ownerName) {
  InstalledAgentConfig config;
  config.installed = InstalledAgentConfig::Clock::now();
  config.setSoftwareSas = false;
  const E2E::PrivateKey key = E2E::newKey();
  auto raw = E2E::rawPrivate(key);
  config.staticKey = base64::encode(raw);
  crypto::wipe(raw.data(), raw.size());
  const E2E::PublicKey pub = E2E::publicBytes(key);
  config.staticPub = base64::encode(pub);
  config.secret = E2E::hostSecret(pub);
  config.hostId = hostId(config.secret);
  config.owner = std::move(ownerEmail);
  config.ownerName = std::move(ownerName);
  config.salt = offer.salt;
  config.iterations = offer.iterations;
  config.key = offer.key;
  return config;
}

}  // namespace Unattended
