#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rfb/PixelFormat.hpp"

// What a viewer's framebuffer must hold for BGRA source pixels, by the RFB colour formula
// written out directly (independent of the server's lookup tables and fast paths).
inline std::vector<std::uint8_t> referencePixels(const PixelFormat& format,
                                                 std::span<const std::uint8_t> source) {
  // The default format is the capture layout itself, sent with its alpha byte.
  if (format == PixelFormat{}) return {source.begin(), source.end()};
  const int bpp = format.bitsPerPixel / 8;
  std::vector<std::uint8_t> out;
  out.reserve(source.size() / 4 * bpp);
  auto channel = [](std::uint32_t v, int max, int shift) -> std::uint32_t {
    return shift >= 32 ? 0u : (v * static_cast<std::uint32_t>(max) / 255u) << shift;
  };
  for (std::size_t i = 0; i + 3 < source.size(); i += 4) {
    const std::uint32_t v = channel(source[i + 2], format.redMax, format.redShift) |
                            channel(source[i + 1], format.greenMax, format.greenShift) |
                            channel(source[i], format.blueMax, format.blueShift);
    for (int k = 0; k < bpp; ++k) {
      const int shift = 8 * (format.bigEndian ? bpp - 1 - k : k);
      out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
  return out;
}
