#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Reading JSON that comes from outside the process (the relay, a peer, a local socket, a
// file). A value nested a hundred thousand levels deep parses fine but is then copied and
// compared recursively, which overflows the stack: such input is refused while it is parsed,
// as is input larger than the caller's bound. Thread-safe.
namespace jsonInput {

// Deeper than any message this program exchanges or stores (they nest two or three levels).
inline constexpr int maxDepth = 32;

// The JSON object in `bytes`, or nothing for invalid JSON, anything but an object, more than
// `maxBytes` bytes, or nesting deeper than `maxDepth`.
std::optional<nlohmann::json> object(std::span<const std::uint8_t> bytes, std::size_t maxBytes);
std::optional<nlohmann::json> object(std::string_view text, std::size_t maxBytes);

// The text member `name` of a message, or nothing when it is missing or not a text.
std::optional<std::string> text(const nlohmann::json& message, const char* name);

}  // namespace jsonInput
