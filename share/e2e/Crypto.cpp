#include "e2e/Crypto.hpp"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "e2e/OpenSsl.hpp"

namespace crypto {

Digest sha256(std::span<const std::uint8_t> data) {
  Digest out;
  unsigned int length = 0;
  if (!EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr)) {
    throw Failure();
  }
  return out;
}

struct Sha256::Context {
  ossl::MdCtx md;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->md.reset(EVP_MD_CTX_new());
  if (!context_->md || EVP_DigestInit_ex2(context_->md.get(), EVP_sha256(), nullptr) != 1) {
    throw Failure();
  }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  if (!context_ || EVP_DigestUpdate(context_->md.get(), data.data(), data.size()) != 1) {
    throw Failure();
  }
}

Digest Sha256::finish() {
  Digest out;
  unsigned int length = 0;
  if (!context_ || EVP_DigestFinal_ex(context_->md.get(), out.data(), &length) != 1) {
    throw Failure();
  }
  // A finished context has no state left to hash into; dropping it makes later use fail
  // loudly instead of hashing from an undefined state.
  context_.reset();
  return out;
}

Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Digest out;
  unsigned int length = 0;
  // An empty key is still a key to HMAC; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t empty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
            data.data(), data.size(), out.data(), &length)) {
    throw Failure();
  }
  return out;
}

Bytes hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::size_t length) {
  ossl::Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw Failure();
  ossl::KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw Failure();
  char digest[] = "SHA256";
  // OpenSSL refuses empty octet strings; an absent salt is the RFC's default (zeros), and an
  // absent info is the empty info.
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size())};
  if (!salt.empty()) {
    params.push_back(OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()));
  }
  if (!info.empty()) {
    params.push_back(OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()));
  }
  params.push_back(OSSL_PARAM_construct_end());
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) throw Failure();
  return out;
}

Digest pbkdf2Sha256(std::string_view password, std::span<const std::uint8_t> salt,
                    std::uint32_t iterations) {
  if (iterations < 1) throw Failure();
  ossl::Kdf kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr));
  if (!kdf) throw Failure();
  ossl::KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw Failure();
  char digest[] = "SHA256";
  std::uint64_t rounds = iterations;
  // Turn off the SP 800-132 minimums: salt and iteration count are the viewer's choice, and
  // the agent only checks them against its own bounds.
  int pkcs5 = 1;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &rounds),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end()};
  Digest out;
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) throw Failure();
  return out;
}

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) throw Failure();
  return out;
}

bool verifyEd25519(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  ossl::Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself, so the digest is null and the message goes in whole
  // through the one-shot call (the streaming interface does not exist for pure Ed25519).
  static const std::uint8_t empty = 0;
  const bool valid =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                       message.empty() ? &empty : message.data(), message.size()) == 1;
  // A refused key or signature leaves entries on this thread's error queue, where a later TLS
  // call on the thread would take them for its own failure.
  if (!valid) ERR_clear_error();
  return valid;
}

bool equalConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

Bytes aesGcmSeal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                 std::span<const std::uint8_t> plaintext) {
  ossl::GcmCipher cipher(key, /*encrypt=*/true);
  Bytes out(plaintext.size() + 16);
  if (!cipher.seal(nonce, {}, plaintext, out.data())) throw Failure();
  return out;
}

bool aesGcmOpen(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                std::span<const std::uint8_t> sealed, Bytes& plaintext) {
  if (sealed.size() < 16) return false;
  ossl::GcmCipher cipher(key, /*encrypt=*/false);
  plaintext.resize(sealed.size() - 16);
  return cipher.open(nonce, sealed, {}, plaintext.data());
}

}  // namespace crypto
