/*
 * Takes a link from key pairs to sealed records. Each end makes a key, sends its public bytes and
 * calls agree on the peer's; deriveKeys then turns the secrets, public keys and nonces into one
 * key per direction and a check code, which match only if both ends saw the same handshake. A
 * static key can be stored as its bare scalar and rebuilt, and its public half leads through
 * hostSecret to hostId. No state is kept between calls, so record counters belong to the caller.
 * Failures in agree surface as ShareError, other OpenSSL failures as crypto::Failure.
 */
#include "e2e/E2E.hpp"

#include <cstdio>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "base/Base64.hpp"
#include "base/Bytes.hpp"
#include "base/Errors.hpp"
#include "e2e/Crypto.hpp"
#include "e2e/DeploymentConstants.hpp"
#include "e2e/OpenSsl.hpp"

namespace E2E {
namespace {

constexpr const char* kKeyUnreadable = "The other side's encryption key couldn't be read.";
// OpenSSL's name for P-256. A writable array, because OSSL_PARAM_construct_utf8_string takes a
// non-const char pointer.
char kGroup[] = "prime256v1";

using Group = std::unique_ptr<EC_GROUP, ossl::Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, ossl::Deleter<EC_POINT, EC_POINT_free>>;
using ParamBuilder =
    std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, ossl::Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// A public key from its X9.63 bytes; OpenSSL refuses points that are not on the curve.
ossl::Pkey publicKeyFrom(std::span<const std::uint8_t> bytes) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  // The zero length after kGroup makes OpenSSL measure the string itself. The array only points at
  // the caller's bytes, so they must stay alive until EVP_PKEY_fromdata returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(bytes.data()), bytes.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return ossl::Pkey(key);
}

}  // namespace

// These members are defined here because unique_ptr needs the complete Held to destroy it, and the
// public header only declares that type.
PrivateKey::PrivateKey(std::unique_ptr<Held> held) : held_(std::move(held)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

PrivateKey newKey() {
  ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw crypto::Failure();
  return wrap(std::move(key));
}

PublicKey publicBytes(const PrivateKey& key) {
  PublicKey out{};
  std::size_t length = 0;
  // Besides the call itself, the form is checked: 1 + 32 + 32 = 65 bytes starting with 0x04. A
  // compressed key would be 33 bytes and would break peers that accept only this form.
  if (EVP_PKEY_get_octet_string_param(evp(key), OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(),
                                      &length) != 1 ||
      length != out.size() || out[0] != 0x04) {
    throw crypto::Failure();
  }
  return out;
}

Bytes agree(const PrivateKey& key, std::span<const std::uint8_t> peer) {
  // Only the uncompressed form is spoken on the wire; anything else is refused before OpenSSL
  // sees it.
  if (peer.size() != 65 || peer[0] != 0x04) throw ShareError(kKeyUnreadable);
  ossl::Pkey peerKey = publicKeyFrom(peer);
  if (!peerKey) throw ShareError(kKeyUnreadable);
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, evp(key), nullptr));
  Bytes secret(32);
  std::size_t length = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peerKey.get(), /*validate_peer=*/1) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != 32) {
    // A vector frees its memory without clearing it, so a partly written secret is wiped before
    // the throw. On success that duty passes to the caller.
    crypto::wipe(secret.data(), secret.size());
    throw ShareError(kKeyUnreadable);
  }
  return secret;
}

SymmetricKey rawPrivate(const PrivateKey& key) {
  // The scalar goes into a number marked secure, which OpenSSL keeps in its secure heap where
  // there is one and wipes when freed.
  ossl::Bignum scalar(BN_secure_new());
  // A non-null raw makes OpenSSL fill the secure number instead of allocating an ordinary one; the
  // pointer comparison below confirms it did.
  BIGNUM* raw = scalar.get();
  if (!raw || EVP_PKEY_get_bn_param(evp(key), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1 ||
      raw != scalar.get()) {
    throw crypto::Failure();
  }
  SymmetricKey out{};
  // Pads on the left to the full 32 bytes: a scalar of 1 becomes 31 zero bytes and then 0x01.
  // Without padding, a small scalar would come out shorter and fromRawPrivate would refuse it.
  if (BN_bn2binpad(scalar.get(), out.data(), static_cast<int>(out.size())) != 32) {
    throw crypto::Failure();
  }
  return out;
}

PrivateKey fromRawPrivate(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) throw crypto::Failure();
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  ossl::Bignum scalar(BN_secure_new());
  // Zero and values from the group order n upwards are refused, since they are not valid private
  // scalars; n - 1 is the largest accepted.
  if (!group || !scalar || !BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), scalar.get()) ||
      BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    throw crypto::Failure();
  }
  // OpenSSL 3.0 does not derive the public half on import, so compute d·G here.
  Point point(EC_POINT_new(group.get()));
  PublicKey pub{};
  if (!point ||
      EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(),
                         pub.size(), nullptr) != pub.size()) {
    throw crypto::Failure();
  }
  // The builder refers to the pushed number without copying it until OSSL_PARAM_BLD_to_param runs,
  // so scalar must outlive that call.
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                       pub.size()) != 1) {
    throw crypto::Failure();
  }
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    throw crypto::Failure();
  }
  return wrap(ossl::Pkey(key));
}

// Clears the two keys as each instance ends; the check code is meant to be read by people and is
// left alone.
DerivedKeys::~DerivedKeys() {
  crypto::wipe(viewerToAgent.data(), viewerToAgent.size());
  crypto::wipe(agentToViewer.data(), agentToViewer.size());
}

// Keeps the last six decimal digits with leading zeros: 1234567890 gives 567890 and "567 890",
// while 1000042 gives "000 042". The seven characters and the terminator exactly fill the buffer.
std::string checkCodeOf(std::uint32_t n) {
  const std::uint32_t m = n % 1000000;
  char text[8];
  std::snprintf(text, sizeof text, "%03u %03u", m / 1000, m % 1000);
  return text;
}

DerivedKeys deriveKeys(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> viewerPub,
                       std::span<const std::uint8_t> agentPub,
                       std::optional<std::span<const std::uint8_t>> agentStatic,
                       std::span<const std::uint8_t, 2 * nonceLength> nonces) {
  // The order here is part of the protocol: label, viewer key, agent key, optional static key,
  // nonces. Both ends must append the same pieces, because one differing byte changes the salt and
  // with it both keys and the check code.
  Bytes transcript(deployment::kLabel.begin(), deployment::kLabel.end());
  transcript.insert(transcript.end(), viewerPub.begin(), viewerPub.end());
  transcript.insert(transcript.end(), agentPub.begin(), agentPub.end());
  if (agentStatic) transcript.insert(transcript.end(), agentStatic->begin(), agentStatic->end());
  transcript.insert(transcript.end(), nonces.begin(), nonces.end());
  const auto salt = crypto::sha256(transcript);
  // 68 bytes are 32 for each direction's key and 4 for the check code.
  Bytes block = crypto::hkdfSha256(ikm, salt, bytes::of(deployment::kLabel), 68);
  DerivedKeys keys;
  std::copy(block.begin(), block.begin() + 32, keys.viewerToAgent.begin());
  std::copy(block.begin() + 32, block.begin() + 64, keys.agentToViewer.begin());
  // Read big-endian so that both ends get the same number on any machine: 00 0F 42 41 is 1000001,
  // shown as "000 001".
  const std::uint32_t n = (std::uint32_t{block[64]} << 24) | (std::uint32_t{block[65]} << 16) |
                          (std::uint32_t{block[66]} << 8) | std::uint32_t{block[67]};
  keys.checkCode = checkCodeOf(n);
  crypto::wipe(block.data(), block.size());
  return keys;
}

std::array<std::uint8_t, 12> nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> out{};
  // The lowest byte goes last: counter 258 (0x0102) puts 2 in out[11] and 1 in out[10].
  for (int i = 0; i < 8; ++i) out[11 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return out;
}

// The caller must never repeat a counter under the same key, as GCM loses its protection when a
// nonce is reused. A 5-byte payload gives a 22-byte record: kind, payload and 16-byte tag.
Bytes seal(std::span<const std::uint8_t, 32> key, std::uint64_t counter, std::uint8_t kind,
           std::span<const std::uint8_t> payload) {
  ossl::GcmCipher cipher(key, /*encrypt=*/true);
  Bytes record(1 + payload.size() + 16);
  const std::uint8_t kindByte[] = {kind};
  if (!cipher.seal(nonce(counter), kindByte, payload, record.data())) throw crypto::Failure();
  return record;
}

std::string hostSecret(std::span<const std::uint8_t> staticPub) {
  Bytes input(deployment::kHostLabel.begin(), deployment::kHostLabel.end());
  input.insert(input.end(), staticPub.begin(), staticPub.end());
  return hex::lower(crypto::sha256(input));
}

Commitment commitment(std::span<const std::uint8_t> agentPub, std::span<const std::uint8_t> nonce) {
  Bytes input(deployment::kCommitLabel.begin(), deployment::kCommitLabel.end());
  input.insert(input.end(), agentPub.begin(), agentPub.end());
  input.insert(input.end(), nonce.begin(), nonce.end());
  return crypto::sha256(input);
}

// Hashes the secret's hexadecimal text as it stands, not the 32 bytes it spells, so a change of
// letter case would give another ID.
std::string hostId(std::string_view secret) {
  return hex::lower(crypto::sha256(bytes::of(secret))).substr(0, 32);
}

// Uppercase digits are refused, matching the lowercase form that hostId produces.
bool isHostId(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace E2E
