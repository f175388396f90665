#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Standard Base64 (RFC 4648, "+" and "/", with "=" padding) and lowercase hexadecimal.
namespace base64 {

std::string encode(std::span<const std::uint8_t> data);

// Strict decoding: the length is a multiple of four, every character is of the alphabet,
// padding appears only at the end (at most two), and nothing is skipped. None otherwise.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace base64

namespace hex {

std::string lower(std::span<const std::uint8_t> data);

}  // namespace hex
