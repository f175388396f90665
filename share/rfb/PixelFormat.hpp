#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The RFB pixel format: a plain value, equal field by field.
struct PixelFormat {
  int bitsPerPixel = 32;
  int depth = 24;
  bool bigEndian = false;
  bool trueColour = true;
  int redMax = 255;
  int greenMax = 255;
  int blueMax = 255;
  int redShift = 16;
  int greenShift = 8;
  int blueShift = 0;

  friend bool operator==(const PixelFormat&, const PixelFormat&) = default;

  // Reads the fields from the first 13 of the 16 wire bytes (the rest is padding).
  static PixelFormat parse(std::span<const std::uint8_t> wire);

  // The 16 wire bytes: booleans as 1 or 0, three zero padding bytes.
  std::array<std::uint8_t, 16> bytes() const;

  // The test SetPixelFormat applies: true colour, 8/16/32 bits per pixel, every maximum at
  // least 1, every shift below the bits per pixel.
  bool supported() const;

  int bytesPerPixel() const { return bitsPerPixel / 8; }

  // Converts captured pixels (blue, green, red, alpha) into this format. Builds a
  // PixelConverter on every call; hot paths keep one instead.
  void convert(std::span<const std::uint8_t> source, std::span<std::uint8_t> into) const;
};

// Converts captured pixels into one supported format, with direct paths for the default
// format and its red/blue-swapped twin and lookup tables for everything else.
class PixelConverter {
 public:
  explicit PixelConverter(const PixelFormat& format);

  const PixelFormat& format() const { return format_; }
  int bytesPerPixel() const { return bytesPerPixel_; }

  // Converts `pixels` source pixels at `source` into `into`, which must hold
  // pixels × bytesPerPixel() bytes.
  void convert(const std::uint8_t* source, std::size_t pixels, std::uint8_t* into) const;

 private:
  enum class Path { copy, swapRedBlue, general };

  template <int Bytes, bool BigEndian>
  void generalLoop(const std::uint8_t* source, std::size_t pixels, std::uint8_t* into) const;

  PixelFormat format_;
  int bytesPerPixel_;
  Path path_;
  // For the general path: each colour value's contribution, already scaled and shifted.
  std::array<std::uint32_t, 256> red_{}, green_{}, blue_{};
};
