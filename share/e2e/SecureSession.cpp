/*
 * Numbers records implicitly: each direction's counter becomes the GCM nonce and is not sent, so
 * records must be opened in the order they were sealed. A lost, repeated or reordered record fails
 * its tag check. One end's send key must be the other's receive key.
 */
#include "e2e/SecureSession.hpp"

#include <algorithm>

#include "base/Errors.hpp"
#include "e2e/Crypto.hpp"
#include "e2e/E2E.hpp"
#include "e2e/OpenSsl.hpp"

namespace {
constexpr const char* kTampered =
    "The encrypted connection was interrupted or changed on the way, so it was closed. Try again.";
}

struct SecureSession::Ciphers {
  ossl::GcmCipher sealer;
  ossl::GcmCipher opener;
};

SecureSession::SecureSession(std::span<const std::uint8_t, 32> sendKey,
                             std::span<const std::uint8_t, 32> receiveKey, std::string checkCode)
    : ciphers_(new Ciphers{ossl::GcmCipher(sendKey, /*encrypt=*/true),
                           ossl::GcmCipher(receiveKey, /*encrypt=*/false)}),
      checkCode_(std::move(checkCode)) {}

SecureSession::~SecureSession() = default;

ByteBuffer SecureSession::seal(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  ByteBuffer record;
  seal(kind, payload, record);
  return record;
}

void SecureSession::seal(std::uint8_t kind, std::span<const std::uint8_t> payload,
                         ByteBuffer& record) {
  record.resize(1 + payload.size() + 16);
  const std::uint8_t kindByte[] = {kind};
  if (!ciphers_->sealer.seal(E2E::nonce(sent_), kindByte, payload, record.data())) record.clear();
  ++sent_;
}

SecureSession::Opened SecureSession::open(std::span<const std::uint8_t> record) {
  // Guarantees at least 17 bytes, kind and tag, so the subtraction below cannot wrap; a 22-byte
  // record leaves a 5-byte payload.
  if (record.size() <= 16) throw ShareError(kTampered);
  Opened opened{0, ByteBuffer(record.size() - 17)};
  std::uint8_t kind[1];
  if (!ciphers_->opener.open(E2E::nonce(received_), record, kind, opened.payload.data())) {
    throw ShareError(kTampered);
  }
  // Reached only once the tag has verified, so a rejected record does not use up a counter value.
  ++received_;
  opened.kind = kind[0];
  return opened;
}
