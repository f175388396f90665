#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

// The cryptographic primitives under E2E and Unattended, reached through OpenSSL 3's EVP
// interfaces. Only share/e2e includes OpenSSL headers. Every function is pure and thread-safe;
// none logs or puts key material into an error.
namespace crypto {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

// Thrown only when OpenSSL refuses an operation that cannot fail on valid input.
struct Failure : std::exception {
  const char* what() const noexcept override { return "A cryptographic operation failed."; }
};

Digest sha256(std::span<const std::uint8_t> data);

// SHA-256 over data that arrives in pieces, such as a file read block by block, so that a
// large file never has to be held whole. One hash per object: `finish` ends it, and any later
// call (as on a moved-from object) throws Failure. Owned by one thread at a time.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::span<const std::uint8_t> data);
  Digest finish();

 private:
  // OpenSSL's digest context, defined in Crypto.cpp so that users need no OpenSSL headers.
  struct Context;
  std::unique_ptr<Context> context_;
};

Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Bytes hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::size_t length);
// PBKDF2 with HMAC-SHA256; `iterations` must be at least 1.
Digest pbkdf2Sha256(std::string_view password, std::span<const std::uint8_t> salt,
                    std::uint32_t iterations);
Bytes randomBytes(std::size_t count);

// Whether `signature` (64 bytes) is a valid Ed25519 signature (RFC 8032, pure: no prehash) of
// `message` under `publicKey` (32 raw bytes). Keys or signatures of another size, a key that is
// not a curve point and a wrong signature are all simply false.
bool verifyEd25519(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature);

// Constant-time comparison of two equally long byte strings (false when the lengths differ).
bool equalConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Overwrites memory that held key material.
void wipe(void* data, std::size_t size);

// AES-256-GCM with a 12-byte nonce, no additional data, and the 16-byte tag appended to the
// ciphertext. `open` returns false when the tag does not verify.
Bytes aesGcmSeal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                 std::span<const std::uint8_t> plaintext);
bool aesGcmOpen(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                std::span<const std::uint8_t> sealed, Bytes& plaintext);

}  // namespace crypto
