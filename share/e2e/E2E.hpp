#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// End-to-end encryption between agent and viewer: P-256 key agreement with X9.63 public keys,
// key derivation with HKDF-SHA256 over the handshake transcript, the counter nonce, sealed
// records in AES-256-GCM, and the host secret of an installed computer. Pure functions, safe
// on any thread.
namespace E2E {

using Bytes = std::vector<std::uint8_t>;
using PublicKey = std::array<std::uint8_t, 65>;  // 0x04, X, Y
using SymmetricKey = std::array<std::uint8_t, 32>;

// A P-256 key-agreement private key. Move-only; OpenSSL clears it when freed. What holds it
// is private to this folder, so that OpenSSL's headers stay out of everything that uses keys.
class PrivateKey {
 public:
  struct Held;
  explicit PrivateKey(std::unique_ptr<Held> held);
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

  const Held& held() const { return *held_; }

 private:
  std::unique_ptr<Held> held_;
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

// The length of each side's handshake nonce.
inline constexpr std::size_t nonceLength = 32;

// Both directions' keys and the check code, from the input key material (one or two joined
// shared secrets) and the transcript of the handshake: the public keys, then the agent's nonce
// and the viewer's (the agent's committed to before the viewer's was sent). There is no form
// without the nonces: a number that did not depend on them could be steered by the relay.
DerivedKeys deriveKeys(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> viewerPub,
                       std::span<const std::uint8_t> agentPub,
                       std::optional<std::span<const std::uint8_t>> agentStatic,
                       std::span<const std::uint8_t, 2 * nonceLength> nonces);

// The agent's commitment to its handshake nonce: SHA-256 of the commit label, its ephemeral
// public key and the nonce.
using Commitment = std::array<std::uint8_t, 32>;
Commitment commitment(std::span<const std::uint8_t> agentPub, std::span<const std::uint8_t> nonce);

// Four zero bytes, then the counter big-endian.
std::array<std::uint8_t, 12> nonce(std::uint64_t counter);

// One sealed record: AES-256-GCM of the kind byte and the payload, the tag appended.
Bytes seal(std::span<const std::uint8_t, 32> key, std::uint64_t counter, std::uint8_t kind,
           std::span<const std::uint8_t> payload);

// SHA-256 of the host label and the static public key, as 64 lowercase hexadecimal digits.
std::string hostSecret(std::span<const std::uint8_t> staticPub);

// The computer ID of a host secret: the first 32 lowercase hex digits of its SHA-256. The
// relay checks host links against it and a viewer checks the computer it reaches, so it sits
// here beside the secret rather than with the rest of unattended access.
std::string hostId(std::string_view secret);
bool isHostId(std::string_view text);

// The check code of the last four bytes of a derived key block.
std::string checkCodeOf(std::uint32_t n);

}  // namespace E2E
