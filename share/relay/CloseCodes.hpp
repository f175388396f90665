#pragma once

#include <cstdint>

// The WebSocket close codes that relay links use, each named once.
namespace CloseCode {

inline constexpr std::uint16_t normal = 1000;     // this program's own closes
inline constexpr std::uint16_t goingAway = 1001;  // a failed connect or a cancelled receive
// The relay's closes of links that broke its rules: data sent before pairing, a host key proof
// that failed; and of links it cannot hold while it is out of memory for messages.
inline constexpr std::uint16_t policyViolation = 1008;
inline constexpr std::uint16_t messageTooBig = 1009;
inline constexpr std::uint16_t tryAgainLater = 1013;
// The relay's answer to a viewer whose installed computer has no host link waiting.
inline constexpr std::uint16_t computerOffline = 4404;

}  // namespace CloseCode
