#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

// PNG encoding of a picture as 8-bit RGB, enough for a snapshot: one IHDR, one IDAT of the
// zlib-compressed scanlines (filter "none" on each), IEND, each chunk with its CRC.
namespace PngFile {

// `rgb` holds width × height × 3 bytes, row by row from the top.
std::vector<std::uint8_t> encode(int width, int height, std::span<const std::uint8_t> rgb);

// Writes the encoding to `path`; throws ShareError when the file cannot be written.
void write(const std::filesystem::path& path, int width, int height,
           std::span<const std::uint8_t> rgb);

}  // namespace PngFile
