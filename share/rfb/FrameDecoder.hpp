#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/ByteBuffer.hpp"
#include "rfb/PixelFormat.hpp"
#include "rfb/ScreenSource.hpp"

// The viewer's side of FramebufferUpdate messages: paints raw, CopyRect, zlib and Tight
// rectangles (every filter, fills and JPEG) into a framebuffer in the viewer's pixel format,
// follows DesktopSize, stops at LastRect, and keeps the last Cursor shape. Every byte comes
// from the server and may be hostile: lengths are bounded before anything is allocated, every
// rectangle must lie inside the framebuffer, inflated data must come out at exactly the size
// the rectangle needs, and bad data ends in an RfbError. Owned and called by one session's
// reading task; the zlib streams last as long as the session.
class FrameDecoder {
 public:
  // The largest screen taken: 8192 × 4320 pixels (an 8K display, or three 4K ones side by
  // side), no side longer than 16384; the largest message buffered.
  static constexpr std::uint64_t maxPixels = 8192ull * 4320ull;
  static constexpr int maxSide = 16384;
  static constexpr std::size_t maxMessage = std::size_t{256} << 20;
  static constexpr int maxCursorSide = 1024;

  // The pointer's shape from the Cursor pseudo-encoding: pixels in the viewer's format and a
  // bit mask, rows padded to whole bytes.
  struct Cursor {
    int hotX = 0, hotY = 0, width = 0, height = 0;
    std::vector<std::uint8_t> pixels, mask;
  };

  // Throws RfbError when the size is beyond the limits above or the format is not one of true
  // colour at 8, 16 or 32 bits a pixel.
  FrameDecoder(FrameSize size, const PixelFormat& format);
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // The length of the FramebufferUpdate message that `buffered` starts with, once all of it is
  // there; none while more bytes are needed. Inflates and paints nothing. Throws RfbError for a
  // message that can't be right, and for one longer than maxMessage.
  std::optional<std::size_t> measure(std::span<const std::uint8_t> buffered);

  // Paints one whole FramebufferUpdate message (from its type byte on). Returns the number of
  // rectangles read.
  int decode(std::span<const std::uint8_t> message);

  // The format the viewer switched to: the framebuffer is cleared.
  void setFormat(const PixelFormat& format);

  FrameSize size() const { return size_; }
  const PixelFormat& format() const { return format_; }
  std::span<const std::uint8_t> framebuffer() const { return framebuffer_; }
  const Cursor& cursor() const { return cursor_; }
  // The areas the last `decode` painted, in order.
  const std::vector<FrameArea>& paintedAreas() const { return painted_; }

 private:
  struct Streams;
  class Reader;
  struct Rect {
    int x, y, width, height;
  };

  template <bool Paint>
  int walk(Reader& reader);
  template <bool Paint>
  void tight(Reader& reader, const Rect& r);
  void resize(FrameSize size);
  void inflateInto(int stream, std::span<const std::uint8_t> in, std::size_t size);
  void paint(const Rect& r, const std::uint8_t* pixels);
  void copyRect(const Rect& r, int fromX, int fromY);
  std::uint32_t tpixel(const std::uint8_t* p) const;
  void putPixel(std::uint32_t value, std::uint8_t* into) const;
  std::uint32_t readPixel(const std::uint8_t* p) const;
  void tightFilter(const Rect& r, int filter, std::span<const std::uint8_t> data,
                   std::span<const std::uint8_t> palette, int colours);
  void jpeg(const Rect& r, std::span<const std::uint8_t> data);

  FrameSize size_;
  PixelFormat format_;
  int bytesPerPixel_ = 4;
  bool tpixel24_ = false;
  std::vector<std::uint8_t> framebuffer_;
  Cursor cursor_;
  std::vector<FrameArea> painted_;
  std::unique_ptr<Streams> streams_;  // zlib's stream and Tight's four
  ByteBuffer inflated_;
  ByteBuffer pixels_;
  ByteBuffer rgb_;
  std::vector<std::uint32_t> decodedValues_;  // of a gradient-filtered rectangle
};
