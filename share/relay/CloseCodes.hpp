#pragma once

#include <cstdint>

// The WebSocket close codes that relay links use, each named once.
namespace CloseCode {

inline constexpr std::uint16_t normal = 1000;     // this program's own closes
inline constexpr std::uint16_t goingAway = 1001;  // a failed connect or a cancelled receive
// The relay's answer to a viewer whose installed computer has no host link waiting.
inline constexpr std::uint16_t computerOffline = 4404;

}  // namespace CloseCode
