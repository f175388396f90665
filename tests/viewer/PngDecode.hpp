/*
 * Turns PNG bytes into plain RGB pixels for tests, and gives nothing at the first thing that does
 * not fit. readPng loads a file and hands it to decodePng, which walks the chunks, gathers the
 * compressed data and unpacks it once the end chunk was seen.
 */
#pragma once

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

// A PNG read back the way any decoder would: signature, chunk CRCs, IHDR for 8-bit RGB, the
// IDAT data inflated and unfiltered (filter "none" only, which is all the snapshot writes).
struct DecodedPng {
  int width = 0, height = 0;
  // Three bytes a pixel, top row first, with no padding between rows.
  std::vector<std::uint8_t> rgb;
};

inline std::optional<DecodedPng> decodePng(const std::vector<std::uint8_t>& bytes) {
  static const std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < 8 || !std::equal(kSignature, kSignature + 8, bytes.begin())) return {};
  // Reads a big-endian number without a bounds check; the callers make sure that four bytes are
  // there.
  auto be = [&](std::size_t at) {
    return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) |
           (std::uint32_t(bytes[at + 2]) << 8) | bytes[at + 3];
  };
  DecodedPng png;
  std::vector<std::uint8_t> packed;
  bool ended = false;
  // A chunk takes 12 bytes besides its data: length, type and CRC, 4 each.
  for (std::size_t at = 8; at + 12 <= bytes.size() && !ended;) {
    const std::uint32_t length = be(at);
    if (at + 12 + length > bytes.size()) return {};
    const std::string type(bytes.begin() + at + 4, bytes.begin() + at + 8);
    const std::uint8_t* data = bytes.data() + at + 8;
    // The CRC covers type and data but not the length, hence length + 4 from the type on.
    if (crc32(crc32(0L, nullptr, 0), bytes.data() + at + 4, length + 4) != be(at + 8 + length)) {
      return {};
    }
    if (type == "IHDR") {
      if (length != 13 || data[8] != 8 || data[9] != 2 || data[12] != 0) return {};
      png.width = static_cast<int>(be(at + 8));
      png.height = static_cast<int>(be(at + 12));
    } else if (type == "IDAT") {
      // The IDAT chunks are pieces of one zlib stream, so they are joined before inflating.
      packed.insert(packed.end(), data, data + length);
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + length;
  }
  if (!ended || png.width <= 0 || png.height <= 0) return {};
  const std::size_t row = static_cast<std::size_t>(png.width) * 3;
  // Each row has a filter byte in front: 3x2 pixels make 2 rows of 1 + 9 bytes, 20 in all.
  std::vector<std::uint8_t> raw((row + 1) * png.height);
  uLongf rawSize = raw.size();
  // rawSize goes in as the room available and comes out as the bytes written, so too little data
  // is caught as well.
  if (uncompress(raw.data(), &rawSize, packed.data(), packed.size()) != Z_OK ||
      rawSize != raw.size()) {
    return {};
  }
  for (int y = 0; y < png.height; ++y) {
    const std::uint8_t* line = raw.data() + y * (row + 1);
    if (line[0] != 0) return {};
    png.rgb.insert(png.rgb.end(), line + 1, line + 1 + row);
  }
  return png;
}

// A file that can't be opened yields no bytes, which decodePng refuses for want of a signature.
inline std::optional<DecodedPng> readPng(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  return decodePng(bytes);
}
