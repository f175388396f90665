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

std::shared_ptr<const PointerShape> apartShape(const CursorImage& cursor, std::uint64_t serial) {
  auto shape = std::make_shared<PointerShape>();
  shape->serial = serial;
  if (cursor.argb.size() < static_cast<std::size_t>(cursor.width) * cursor.height) return shape;
  shape->width = cursor.width;
  shape->height = cursor.height;
  shape->xhot = cursor.xhot;
  shape->yhot = cursor.yhot;
  shape->bgra.resize(cursor.argb.size() * 4);
  for (std::size_t i = 0; i < cursor.argb.size(); ++i) {
    const std::uint32_t p = cursor.argb[i];
    const std::uint32_t alpha = p >> 24;
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t v = (p >> (8 * c)) & 0xff;
      shape->bgra[i * 4 + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(
          alpha == 0 ? 0 : std::min<std::uint32_t>(255, (v * 255 + alpha / 2) / alpha));
    }
    shape->bgra[i * 4 + 3] = static_cast<std::uint8_t>(alpha);
  }
  return shape;
}
