#pragma once

#include <cstdint>

#include "base/ByteBuffer.hpp"
#include "base/Bytes.hpp"

namespace rfb {

// Appends the header every rectangle of a FramebufferUpdate starts with: its place, its size
// and its (pseudo-)encoding.
inline void putRectHeader(ByteBuffer& out, int x, int y, int w, int h, std::int32_t encoding) {
  bytes::putBe16(out, static_cast<std::uint32_t>(x));
  bytes::putBe16(out, static_cast<std::uint32_t>(y));
  bytes::putBe16(out, static_cast<std::uint32_t>(w));
  bytes::putBe16(out, static_cast<std::uint32_t>(h));
  bytes::putBe32(out, static_cast<std::uint32_t>(encoding));
}

}  // namespace rfb
