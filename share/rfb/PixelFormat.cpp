/*
 * Translates a pixel layout to and from its 16 wire bytes and rewrites four-byte blue, green, red,
 * alpha pixels in that layout. Parsing accepts whatever values arrive, so supported() has to pass
 * before a converter is built from them. The converter's constructor picks one of three paths and,
 * for the general one, fills a lookup table per colour. Later conversions only read that state, so
 * one converter serves many calls.
 */
#include "rfb/PixelFormat.hpp"

#include <cstring>

#include "base/Bytes.hpp"

// Needs at least 13 bytes in `wire`; the length is not checked here.
PixelFormat PixelFormat::parse(std::span<const std::uint8_t> wire) {
  PixelFormat f;
  f.bitsPerPixel = wire[0];
  f.depth = wire[1];
  f.bigEndian = wire[2] != 0;
  f.trueColour = wire[3] != 0;
  f.redMax = bytes::be16(wire, 4);
  f.greenMax = bytes::be16(wire, 6);
  f.blueMax = bytes::be16(wire, 8);
  f.redShift = wire[10];
  f.greenShift = wire[11];
  f.blueShift = wire[12];
  return f;
}

// Each maximum goes out high byte first, as parse() reads it: 255 becomes 0, 255.
std::array<std::uint8_t, 16> PixelFormat::bytes() const {
  auto u8 = [](int v) { return static_cast<std::uint8_t>(v); };
  return {u8(bitsPerPixel),
          u8(depth),
          u8(bigEndian ? 1 : 0),
          u8(trueColour ? 1 : 0),
          u8(redMax >> 8),
          u8(redMax),
          u8(greenMax >> 8),
          u8(greenMax),
          u8(blueMax >> 8),
          u8(blueMax),
          u8(redShift),
          u8(greenShift),
          u8(blueShift),
          0,
          0,
          0};
}

bool PixelFormat::supported() const {
  if (!trueColour) return false;
  if (bitsPerPixel != 8 && bitsPerPixel != 16 && bitsPerPixel != 32) return false;
  if (redMax < 1 || greenMax < 1 || blueMax < 1) return false;
  // Shifts below the pixel size also stay below 32, which keeps the table shifts defined.
  return redShift < bitsPerPixel && greenShift < bitsPerPixel && blueShift < bitsPerPixel;
}

void PixelFormat::convert(std::span<const std::uint8_t> source,
                          std::span<std::uint8_t> into) const {
  // The format must be a supported one: under 8 bits per pixel, the division below would be by
  // zero.
  PixelConverter converter(*this);
  std::size_t pixels = source.size() / 4;
  std::size_t room = into.size() / static_cast<std::size_t>(converter.bytesPerPixel());
  // The smaller count wins, so a short target truncates the output and a trailing partial source
  // pixel is ignored.
  converter.convert(source.data(), pixels < room ? pixels : room, into.data());
}

namespace {

bool allMaxima255(const PixelFormat& f) {
  return f.redMax == 255 && f.greenMax == 255 && f.blueMax == 255;
}

std::array<std::uint32_t, 256> contributions(int max, int shift) {
  std::array<std::uint32_t, 256> table{};
  if (shift >= 32) return table;  // such a field contributes nothing
  for (std::uint32_t v = 0; v < 256; ++v) {
    // Division rounds down, yet 255 still reaches the full maximum: with max 31 and shift 11, 128
    // gives 15 << 11 and 255 gives 31 << 11.
    table[v] = (v * static_cast<std::uint32_t>(max) / 255u) << shift;
  }
  return table;
}

}  // namespace

PixelConverter::PixelConverter(const PixelFormat& format)
    : format_(format), bytesPerPixel_(format.bitsPerPixel / 8) {
  const PixelFormat& f = format;
  // Depth counts here: the same layout at another depth takes the general path, which writes 0 in
  // the fourth byte instead of alpha.
  if (f.bitsPerPixel == 32 && f.depth == 24 && !f.bigEndian && allMaxima255(f) &&
      f.redShift == 16 && f.greenShift == 8 && f.blueShift == 0) {
    path_ = Path::copy;
  } else if (f.bitsPerPixel == 32 && !f.bigEndian && allMaxima255(f) && f.redShift == 0 &&
             f.greenShift == 8 && f.blueShift == 16) {
    path_ = Path::swapRedBlue;
  } else {
    path_ = Path::general;
    red_ = contributions(f.redMax, f.redShift);
    green_ = contributions(f.greenMax, f.greenShift);
    blue_ = contributions(f.blueMax, f.blueShift);
  }
}

// The general path, with the pixel size and byte order fixed at compile time so the inner
// loop has no branches.
template <int Bytes, bool BigEndian>
void PixelConverter::generalLoop(const std::uint8_t* source, std::size_t pixels,
                                 std::uint8_t* into) const {
  for (std::size_t i = 0; i < pixels; ++i, source += 4, into += Bytes) {
    // Fields that do not overlap combine by OR; source[3], the alpha, is never read.
    const std::uint32_t value = blue_[source[0]] | green_[source[1]] | red_[source[2]];
    for (int k = 0; k < Bytes; ++k) {
      // For two bytes, 0xF800 is written as F8 00 big-endian (shifts 8, 0) and 00 F8 little-endian
      // (shifts 0, 8).
      const int shift = 8 * (BigEndian ? Bytes - 1 - k : k);
      into[k] = static_cast<std::uint8_t>(value >> shift);
    }
  }
}

void PixelConverter::convert(const std::uint8_t* source, std::size_t pixels,
                             std::uint8_t* into) const {
  switch (path_) {
    case Path::copy:
      // The capture layout is this format already; the fourth byte carries the alpha.
      std::memcpy(into, source, pixels * 4);
      return;
    case Path::swapRedBlue:
      // Output red, green, blue, 0. Written over whole words so the compiler vectorises it.
      for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t s;
        std::memcpy(&s, source + i * 4, 4);
        std::uint32_t b = s & 0xFFu, g = (s >> 8) & 0xFFu, r = (s >> 16) & 0xFFu;
        std::uint8_t out[4] = {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                               static_cast<std::uint8_t>(b), 0};
        std::memcpy(into + i * 4, out, 4);
      }
      return;
    case Path::general:
      break;
  }
  // The sign carries the byte order, so -2 is 16-bit big-endian; a single byte has no order, and 1
  // and -1 share a loop.
  switch (bytesPerPixel_ * (format_.bigEndian ? -1 : 1)) {
    case 1:
    case -1:
      generalLoop<1, false>(source, pixels, into);
      return;
    case 2:
      generalLoop<2, false>(source, pixels, into);
      return;
    case -2:
      generalLoop<2, true>(source, pixels, into);
      return;
    case 4:
      generalLoop<4, false>(source, pixels, into);
      return;
    // Among supported formats, only -4 arrives here.
    default:
      generalLoop<4, true>(source, pixels, into);
      return;
  }
}
