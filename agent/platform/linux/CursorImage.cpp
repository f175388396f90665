/*
 * Blends a premultiplied pointer image into a picture, or converts it to straight alpha for a
 * viewer that draws the pointer itself. The frame overload of drawCursor hands its whole pixel
 * buffer to the other one, which clips to the given area, blends, and returns the clipped
 * rectangle.
 */
#include "platform/linux/CursorImage.hpp"

#include <algorithm>

FrameArea drawCursor(const CursorImage& cursor, int x, int y, platform::Frame& frame) {
  return drawCursor(cursor, x, y, frame.pixels.data(), static_cast<std::size_t>(frame.bytesPerRow),
                    {0, 0, frame.width, frame.height});
}

FrameArea drawCursor(const CursorImage& cursor, int x, int y, std::uint8_t* origin,
                     std::size_t stride, FrameArea area) {
  if (cursor.argb.size() < static_cast<std::size_t>(cursor.width) * cursor.height) return {};
  // The hot spot lands on (x, y), so left and top can be negative near an edge; the limits below
  // keep the loops inside both image and area.
  const int left = x - cursor.xhot, top = y - cursor.yhot;
  const int x0 = std::max(left, area.x), y0 = std::max(top, area.y);
  const int x1 = std::min(left + cursor.width, area.x + area.width);
  const int y1 = std::min(top + cursor.height, area.y + area.height);
  if (x1 <= x0 || y1 <= y0) return {};
  for (int fy = y0; fy < y1; ++fy) {
    const std::uint32_t* row =
        cursor.argb.data() + static_cast<std::size_t>(fy - top) * cursor.width;
    std::uint8_t* d = origin + static_cast<std::size_t>(fy - area.y) * stride;
    for (int fx = x0; fx < x1; ++fx) {
      const std::uint32_t p = row[fx - left];
      const std::uint32_t alpha = p >> 24;
      if (alpha == 0) continue;
      std::uint8_t* px = d + static_cast<std::size_t>(fx - area.x) * 4;
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t s = (p >> (8 * c)) & 0xff;
        // The colour is already multiplied by alpha, so only the old pixel is scaled: 128 at alpha
        // 128 over 100 gives 128 + 50 = 178. The cap catches colours larger than their alpha.
        px[c] = static_cast<std::uint8_t>(
            std::min<std::uint32_t>(255, s + (px[c] * (255 - alpha) + 127) / 255));
      }
    }
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

std::shared_ptr<const PointerShape> apartShape(const CursorImage& cursor, std::uint64_t serial) {
  auto shape = std::make_shared<PointerShape>();
  shape->serial = serial;
  // An image with too few pixels yields a shape with only its serial set.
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
      // Undoes the premultiplication with rounding: 64 at alpha 128 becomes (16320 + 64) / 128 =
      // 128. Alpha 0 has no colour to recover and would divide by zero, so it becomes 0.
      const std::uint32_t v = (p >> (8 * c)) & 0xff;
      shape->bgra[i * 4 + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(
          alpha == 0 ? 0 : std::min<std::uint32_t>(255, (v * 255 + alpha / 2) / alpha));
    }
    shape->bgra[i * 4 + 3] = static_cast<std::uint8_t>(alpha);
  }
  return shape;
}
