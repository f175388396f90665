#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "e2e/OpenSsl.hpp"

// End-to-end encryption between agent and viewer: P-256 key agreement with X9.63 public keys,
// key derivation with HKDF-SHA256 over the handshake transcript, the counter nonce, sealed
// records in AES-256-GCM, and the host secret of an installed computer. Pure functions, safe
// on any thread.
namespace E2E {

using Bytes = std::vector<std::uint8_t>;
using PublicKey = std::array<std::uint8_t, 65>;  // 0x04, X, Y
using SymmetricKey = std::array<std::uint8_t, 32>;

// A P-256 key-agreement private key. Move-only; OpenSSL clears it when freed.
class PrivateKey {
 public:
  explicit PrivateKey(ossl::Pkey key) : key_(std::move(key)) {}
  EVP_PKEY* get() const { return key_.get(); }

 private:
  ossl::Pkey key_;
};

PrivateKey newKey();

// The public key in uncompressed X9.63 form.
PublicKey publicBytes(const PrivateKey& key);

// The raw 32-byte ECDH secret with the peer's public key. Throws ShareError "The other side's
// encryption key couldn't be read." unless the peer bytes are exactly an uncompressed point on
// P-256.
Bytes agree(const PrivateKey& key, std::span<const std::uint8_t> peer);

// The 32-byte private scalar, for storing a static key, and the key made from one again.
// `fromRawPrivate` throws crypto::Failure unless the bytes are a valid scalar (1 ≤ d < n).
SymmetricKey rawPrivate(const PrivateKey& key);
PrivateKey fromRawPrivate(std::span<const std::uint8_t> scalar);

struct DerivedKeys {
  SymmetricKey viewerToAgent;
  SymmetricKey agentToViewer;
  std::string checkCode;  // "ddd ddd"
  ~DerivedKeys();
};

// Both directions' keys and the check code, from the input key material (one or two joined
// shared secrets) and the transcript of the handshake's public keys.
DerivedKeys deriveKeys(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> viewerPub,
                       std::span<const std::uint8_t> agentPub,
                       std::optional<std::span<const std::uint8_t>> agentStatic);

// Four zero bytes, then the counter big-endian.
std::array<std::uint8_t, 12> nonce(std::uint64_t counter);

// One sealed record: AES-256-GCM of the kind byte and the payload, the tag appended.
Bytes seal(std::span<const std::uint8_t, 32> key, std::uint64_t counter, std::uint8_t kind,
           std::span<const std::uint8_t> payload);

// SHA-256 of the host label and the static public key, as 64 lowercase hexadecimal digits.
std::string hostSecret(std::span<const std::uint8_t> staticPub);

// The check code of the last four bytes of a derived key block.
std::string checkCodeOf(std::uint32_t n);

}  // namespace E2E
