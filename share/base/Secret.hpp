#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <stdexcept>

#include <string.h>

namespace secret {

// Overwrites memory that held a secret; the compiler may not drop the writes.
inline void wipe(void* data, std::size_t size) {
  if (data && size) ::explicit_bzero(data, size);
}

}  // namespace secret

// Bytes of key material that wipe themselves whenever they are let go: on destruction, when
// moved from, and before their storage is given back. The capacity is fixed when made, so a
// growing secret never leaves a copy behind in freed memory; appending past it is a
// programming error and throws.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t capacity) { bytes_.reserve(capacity); }
  SecretBytes(std::span<const std::uint8_t> bytes, std::size_t capacity) : SecretBytes(capacity) {
    append(bytes);
  }
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes, bytes.size()) {}
  ~SecretBytes() { clear(); }

  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  void append(std::span<const std::uint8_t> more) {
    if (bytes_.size() + more.size() > bytes_.capacity()) throw std::length_error("secret grew");
    bytes_.insert(bytes_.end(), more.begin(), more.end());
  }

  void clear() {
    secret::wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> span() const { return bytes_; }
  operator std::span<const std::uint8_t>() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A text secret (a password, a verifier key in Base64) that wipes itself in the same way.
class SecretString {
 public:
  SecretString() = default;
  // Takes the text and wipes the caller's copy, including a short text's inline buffer, which
  // a plain move would leave behind.
  explicit SecretString(std::string&& text) : text_(text) {
    secret::wipe(text.data(), text.capacity());
    text.clear();
  }
  ~SecretString() { clear(); }

  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.clear(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      clear();
      text_ = std::move(other.text_);
      other.clear();
    }
    return *this;
  }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  void clear() {
    // The whole capacity: a shorter text may sit in a buffer that once held a longer one.
    secret::wipe(text_.data(), text_.capacity());
    text_.clear();
  }

  std::string_view view() const { return text_; }
  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};
