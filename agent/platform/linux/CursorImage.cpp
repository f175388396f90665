#include "platform/linux/CursorImage.hpp"

#include <algorithm>

FrameArea drawCursor(const CursorImage& cursor, int x, int y, platform::Frame& frame) {
  if (cursor.argb.size() < static_cast<std::size_t>(cursor.width) * cursor.height) return {};
  const int left = x - cursor.xhot, top = y - cursor.yhot;
  const FrameArea drawn =
      FrameArea{left, top, cursor.width, cursor.height}.clip({frame.width, frame.height});
  for (int fy = drawn.y; fy < drawn.y + drawn.height; ++fy) {
    const std::uint32_t* row =
        cursor.argb.data() + static_cast<std::size_t>(fy - top) * cursor.width;
    std::uint8_t* d = frame.pixels.data() + static_cast<std::size_t>(fy) * frame.bytesPerRow;
    for (int fx = drawn.x; fx < drawn.x + drawn.width; ++fx) {
      const std::uint32_t p = row[fx - left];
      const std::uint32_t alpha = p >> 24;
      if (alpha == 0) continue;
      std::uint8_t* px = d + static_cast<std::size_t>(fx) * 4;
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t s = (p >> (8 * c)) & 0xff;
        px[c] = static_cast<std::uint8_t>(
            std::min<std::uint32_t>(255, s + (px[c] * (255 - alpha) + 127) / 255));
      }
    }
  }
  return drawn;
}
