#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "e2e/E2E.hpp"

// Owning handles for OpenSSL objects, and an AES-256-GCM context that keeps its key schedule
// across records. Internal to share/e2e.
namespace ossl {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;

// One direction of AES-256-GCM under a fixed key. The key schedule is computed once; each
// record only sets its nonce. Not thread-safe: one record at a time.
class GcmCipher {
 public:
  GcmCipher(std::span<const std::uint8_t, 32> key, bool encrypt) : encrypt_(encrypt) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_ || EVP_CipherInit_ex2(ctx_.get(), EVP_aes_256_gcm(), key.data(), nullptr,
                                    encrypt ? 1 : 0, nullptr) != 1) {
      ctx_.reset();
    }
  }

  explicit operator bool() const { return ctx_ != nullptr; }

  // Encrypts `prefix` followed by `payload` into `out`, which has room for both and the
  // 16-byte tag, without joining the two first.
  bool seal(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> prefix,
            std::span<const std::uint8_t> payload, std::uint8_t* out) {
    if (!ctx_ || !encrypt_) return false;
    if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), 1, nullptr) != 1) {
      return false;
    }
    int n = 0;
    std::size_t at = 0;
    for (auto part : {prefix, payload}) {
      if (part.empty()) continue;
      if (EVP_EncryptUpdate(ctx_.get(), out + at, &n, part.data(), static_cast<int>(part.size())) !=
          1) {
        return false;
      }
      at += static_cast<std::size_t>(n);
    }
    if (EVP_EncryptFinal_ex(ctx_.get(), out + at, &n) != 1) return false;
    at += static_cast<std::size_t>(n);
    return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, 16, out + at) == 1;
  }

  // Decrypts `sealed` (ciphertext then tag): its first `prefix.size()` plaintext bytes into
  // `prefix`, the rest into `rest`. False when the tag does not verify; the outputs then hold
  // nothing the caller may use.
  bool open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> sealed,
            std::span<std::uint8_t> prefix, std::uint8_t* rest) {
    if (!ctx_ || encrypt_ || sealed.size() < 16 + prefix.size()) return false;
    const std::size_t length = sealed.size() - 16;
    if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), 0, nullptr) != 1) {
      return false;
    }
    int n = 0;
    const std::size_t head = prefix.size();
    if (head > 0 && EVP_DecryptUpdate(ctx_.get(), prefix.data(), &n, sealed.data(),
                                      static_cast<int>(head)) != 1) {
      return false;
    }
    if (length > head && EVP_DecryptUpdate(ctx_.get(), rest, &n, sealed.data() + head,
                                           static_cast<int>(length - head)) != 1) {
      return false;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, 16,
                            const_cast<std::uint8_t*>(sealed.data() + length)) != 1) {
      return false;
    }
    std::uint8_t none[16];
    return EVP_DecryptFinal_ex(ctx_.get(), none, &n) == 1;
  }

 private:
  CipherCtx ctx_;
  bool encrypt_;
};

}  // namespace ossl

namespace E2E {

struct PrivateKey::Held {
  ossl::Pkey key;
};

inline EVP_PKEY* evp(const PrivateKey& key) { return key.held().key.get(); }
inline PrivateKey wrap(ossl::Pkey key) {
  return PrivateKey(std::make_unique<PrivateKey::Held>(PrivateKey::Held{std::move(key)}));
}

}  // namespace E2E
