/*
 * Builds a PNG in memory from packed RGB bytes and writes it to a file. encode puts a filter byte
 * before each row, compresses all rows as one zlib stream and wraps the result in chunks, which
 * write then stores. A size mismatch or failed compression throws a standard exception, a failed
 * file write ShareError.
 */
#include "PngFile.hpp"

#include <zlib.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "base/Errors.hpp"

namespace {

// Most significant byte first, as PNG requires: 258 becomes 0, 0, 1, 2.
void putBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back((value >> shift) & 0xff);
}

// Length, type, data, and the CRC over type and data.
void chunk(std::vector<std::uint8_t>& out, const char (&type)[5],
           std::span<const std::uint8_t> data) {
  // The length counts the data alone, so IEND writes 0 although its type and CRC follow.
  putBigEndian(out, static_cast<std::uint32_t>(data.size()));
  // Marks the place after the length, which the CRC must not cover.
  const std::size_t start = out.size();
  // The array's fifth element is the terminating zero and stays out.
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = ::crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
  putBigEndian(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

namespace PngFile {

std::vector<std::uint8_t> encode(int width, int height, std::span<const std::uint8_t> rgb) {
  const std::size_t row = static_cast<std::size_t>(width) * 3;
  // A 2x2 picture needs exactly 12 bytes. The sign tests come first, so a row size computed from a
  // negative width is never used.
  if (width <= 0 || height <= 0 || rgb.size() != row * static_cast<std::size_t>(height)) {
    throw std::invalid_argument("picture size and pixels disagree");
  }
  std::vector<std::uint8_t> raw;
  // One extra byte a row for the filter type: the 2x2 picture takes 14.
  raw.reserve((row + 1) * height);
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // filter type: none
    const auto line = rgb.subspan(row * y, row);
    raw.insert(raw.end(), line.begin(), line.end());
  }
  // compressBound gives the worst case, so the buffer is large enough; compress2 then replaces
  // packedSize with the length really used.
  uLongf packedSize = ::compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packedSize);
  if (::compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) !=
      Z_OK) {
    throw std::runtime_error("zlib could not compress the picture");
  }
  // Without this the unused tail would end up inside IDAT.
  packed.resize(packedSize);

  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  putBigEndian(header, static_cast<std::uint32_t>(width));
  putBigEndian(header, static_cast<std::uint32_t>(height));
  header.insert(header.end(),
                {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter set, no interlace
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

void write(const std::filesystem::path& path, int width, int height,
           std::span<const std::uint8_t> rgb) {
  // Encoded before the file is opened, so a refused picture does not truncate an existing
  // snapshot.
  const auto bytes = encode(width, height, rgb);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so the one test below catches a failed open, write or
  // flush.
  out.close();
  if (!out) throw ShareError("The snapshot couldn't be written to " + path.string() + ".");
}

}  // namespace PngFile
