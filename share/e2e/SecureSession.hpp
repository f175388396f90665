#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/ByteBuffer.hpp"

// The encryption state of one secured relay link: a key and a record counter per direction,
// and the check code both people compare. Not locked itself: sealing happens under the
// link's send lock, opening only on the link's single reader. Keys are wiped on destruction.
class SecureSession {
 public:
  struct Opened {
    std::uint8_t kind;
    ByteBuffer payload;
  };

  SecureSession(std::span<const std::uint8_t, 32> sendKey,
                std::span<const std::uint8_t, 32> receiveKey, std::string checkCode);
  ~SecureSession();
  SecureSession(const SecureSession&) = delete;
  SecureSession& operator=(const SecureSession&) = delete;

  // Seals one record under the next send counter. Should sealing ever fail, the record is
  // empty and the counter still advances, so the other end's next open fails and the link
  // ends.
  ByteBuffer seal(std::uint8_t kind, std::span<const std::uint8_t> payload);

  // The same into a buffer the caller keeps, so a link that sends many large records does not
  // map fresh memory for each one.
  void seal(std::uint8_t kind, std::span<const std::uint8_t> payload, ByteBuffer& record);

  // Opens the next record. Throws ShareError (the tamper sentence) for a record that is too
  // short or does not verify under the expected counter; `received` then stays put.
  Opened open(std::span<const std::uint8_t> record);

  std::uint64_t sent() const { return sent_; }
  std::uint64_t received() const { return received_; }
  const std::string& checkCode() const { return checkCode_; }

 private:
  // The two directions' ciphers; they hold the only copies of the keys, which OpenSSL wipes
  // when they are freed.
  struct Ciphers;
  std::unique_ptr<Ciphers> ciphers_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::string checkCode_;
};
