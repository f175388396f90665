#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// How far a framebuffer in `format` is from another: per channel the mean absolute difference
// on a 0 to 255 scale, the largest of the three. For lossy encodings.
inline double meanChannelError(const PixelFormat& format, std::span<const std::uint8_t> got,
                               std::span<const std::uint8_t> want) {
  const int bpp = format.bitsPerPixel / 8;
  const int shifts[3] = {format.redShift, format.greenShift, format.blueShift};
  const int maxima[3] = {format.redMax, format.greenMax, format.blueMax};
  double sums[3] = {};
  const std::size_t pixels = std::min(got.size(), want.size()) / static_cast<std::size_t>(bpp);
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t a = 0, b = 0;
    for (int k = 0; k < bpp; ++k) {
      const int shift = 8 * (format.bigEndian ? bpp - 1 - k : k);
      a |= static_cast<std::uint32_t>(got[i * bpp + k]) << shift;
      b |= static_cast<std::uint32_t>(want[i * bpp + k]) << shift;
    }
    for (int c = 0; c < 3; ++c) {
      const int va = static_cast<int>((a >> shifts[c]) & static_cast<std::uint32_t>(maxima[c]));
      const int vb = static_cast<int>((b >> shifts[c]) & static_cast<std::uint32_t>(maxima[c]));
      sums[c] += std::abs(va - vb) * 255.0 / maxima[c];
    }
  }
  return std::max({sums[0], sums[1], sums[2]}) /
         static_cast<double>(std::max<std::size_t>(pixels, 1));
}
