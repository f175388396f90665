#pragma once

#include <cstdint>

// The picture the Wayland test window shows, so that a test can compare a capture of it pixel
// for pixel: 16-pixel blocks whose colours differ from their neighbours', with a one-pixel
// checker over them, so that a picture shifted, scaled or smoothed by even one pixel does not
// match.
namespace testpattern {

// The colour at (x, y) as 0xRRGGBB.
constexpr std::uint32_t colourAt(int x, int y) {
  std::uint32_t h = (static_cast<std::uint32_t>(x / 16) * 0x9E3779B1u) ^
                    (static_cast<std::uint32_t>(y / 16) * 0x85EBCA77u);
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  std::uint32_t colour = h & 0xFFFFFFu;
  if (((x ^ y) & 1) != 0) colour ^= 0x202020u;
  return colour;
}

}  // namespace testpattern
