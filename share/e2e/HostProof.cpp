/*
 * Both sides reach the same MAC from opposite ends: the computer joins its static private key with
 * the relay's public key, the relay its own private key with the static public key. ECDH gives
 * both the same secret, which keys proofOf.
 */
#include "e2e/HostProof.hpp"

#include <string_view>

#include "base/Errors.hpp"

namespace E2E {
namespace {

// Keeps a host proof from ever standing for any other MAC made with the same ECDH secret.
constexpr std::string_view kHostProofLabel = "QMHostProof-1";

HostProof proofOf(std::span<const std::uint8_t> shared, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> relayPub, std::span<const std::uint8_t> staticPub) {
  // Field order is part of the protocol; ends that join these pieces differently never agree on a
  // proof.
  Bytes input(kHostProofLabel.begin(), kHostProofLabel.end());
  input.insert(input.end(), nonce.begin(), nonce.end());
  input.insert(input.end(), relayPub.begin(), relayPub.end());
  input.insert(input.end(), staticPub.begin(), staticPub.end());
  return crypto::hmacSha256(shared, input);
}

}  // namespace

HostProof proveHost(const PrivateKey& staticKey, std::span<const std::uint8_t> relayKey,
                    std::span<const std::uint8_t> nonce) {
  Bytes shared = agree(staticKey, relayKey);
  const PublicKey staticPub = publicBytes(staticKey);
  const HostProof proof = proofOf(shared, nonce, relayKey, staticPub);
  crypto::wipe(shared.data(), shared.size());
  return proof;
}

bool checkHostProof(const PrivateKey& relayKey, std::span<const std::uint8_t> nonce,
                    std::span<const std::uint8_t> staticPub, std::span<const std::uint8_t> proof) {
  if (proof.size() != HostProof().size()) return false;
  Bytes shared;
  try {
    // A static key that agree refuses counts as a failed proof rather than an error for the
    // caller.
    shared = agree(relayKey, staticPub);
  } catch (const ShareError&) {
    return false;
  }
  const PublicKey relayPub = publicBytes(relayKey);
  const HostProof expected = proofOf(shared, nonce, relayPub, staticPub);
  crypto::wipe(shared.data(), shared.size());
  return crypto::equalConstantTime(expected, proof);
}

}  // namespace E2E
