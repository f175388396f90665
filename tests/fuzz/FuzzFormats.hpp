#pragma once

#include "rfb/PixelFormat.hpp"

// The pixel formats the fuzz targets choose from: the default, 24-bit colour in big-endian
// words, 30-bit colour, 16-bit in both byte orders and 8-bit.
inline const PixelFormat kFuzzFormats[] = {
    PixelFormat{},
    PixelFormat{32, 24, true, true, 255, 255, 255, 0, 8, 16},
    PixelFormat{32, 30, false, true, 1023, 1023, 1023, 20, 10, 0},
    PixelFormat{16, 16, false, true, 31, 63, 31, 11, 5, 0},
    PixelFormat{16, 16, true, true, 31, 63, 31, 11, 5, 0},
    PixelFormat{8, 8, false, true, 7, 7, 3, 0, 3, 6},
};
