#include "rfb/PointerUpdates.hpp"

#include "rfb/RectHeader.hpp"
#include "rfb/RfbProtocol.hpp"

void PointerUpdates::follow(ScreenSource& screen, bool viewerDraws) {
  if (asked_ == viewerDraws) return;
  asked_ = viewerDraws;
  apart_ = screen.leavePointerOut(viewerDraws) && viewerDraws;
  // A viewer that lists Cursor again may have dropped the shape it had.
  sentSerial_ = 0;
  sentAt_.reset();
}

int PointerUpdates::append(ScreenSource& screen, bool pointerPos, const PixelConverter& converter,
                           FrameSize size, ByteBuffer& out) {
  if (!apart_) return 0;
  int appended = 0;
  const auto shape = screen.pointerShape();
  const int w = shape ? shape->width : 0, h = shape ? shape->height : 0;
  const bool sendable = shape && w > 0 && h > 0 && w <= maxSide && h <= maxSide &&
                        shape->xhot >= 0 && shape->xhot < w && shape->yhot >= 0 &&
                        shape->yhot < h &&
                        shape->bgra.size() >= static_cast<std::size_t>(w) * h * 4;
  if (sendable && (shape->serial != sentSerial_ || sentFormat_ != converter.format())) {
    // The hot spot stands in the rectangle's position; the pixels in the viewer's format, then
    // a bitmask of the pixels to draw, a row of whole bytes per pixel row, most significant bit
    // first. Only the fully or mostly opaque pixels are drawn: the mask has no half measures.
    rfb::putRectHeader(out, shape->xhot, shape->yhot, w, h, rfb::kCursor);
    const std::size_t pixels = static_cast<std::size_t>(w) * h;
    const std::size_t at = out.size();
    out.resize(at + pixels * static_cast<std::size_t>(converter.bytesPerPixel()));
    converter.convert(shape->bgra.data(), pixels, out.data() + at);
    const std::size_t rowBytes = (static_cast<std::size_t>(w) + 7) / 8;
    for (int y = 0; y < h; ++y) {
      const std::size_t rowAt = out.size();
      out.resize(rowAt + rowBytes, 0);
      for (int x = 0; x < w; ++x) {
        const std::size_t alpha = (static_cast<std::size_t>(y) * w + x) * 4 + 3;
        if (shape->bgra[alpha] >= 128) {
          out[rowAt + static_cast<std::size_t>(x) / 8] |=
              static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
      }
    }
    sentSerial_ = shape->serial;
    sentFormat_ = converter.format();
    ++appended;
  }
  const auto at = screen.pointerPosition();
  if (pointerPos && at && at != sentAt_ && at->x >= 0 && at->y >= 0 && at->x < size.width &&
      at->y < size.height) {
    sentAt_ = at;
    if (at != viewerAt_) {
      rfb::putRectHeader(out, at->x, at->y, 0, 0, rfb::kPointerPos);
      ++appended;
    }
  }
  return appended;
}
