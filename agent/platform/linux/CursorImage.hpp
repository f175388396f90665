#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ScreenPlatform.hpp"

// A pointer image as the capture code draws it into frames: premultiplied ARGB, row after
// row, with its hot spot. X11 reads it from XFIXES; Wayland sources that report the pointer
// apart from the picture hand it over themselves.
struct CursorImage {
  int width = 0, height = 0, xhot = 0, yhot = 0;
  std::vector<std::uint32_t> argb;
};

// Draws `cursor` with its hot spot at (x, y) in frame coordinates and returns the part of the
// frame it covered (empty when it is off the frame). The image's size is trusted to match
// its pixels: callers fill both together.
FrameArea drawCursor(const CursorImage& cursor, int x, int y, platform::Frame& frame);
// The same into the part `area` of a frame whose pixel (area.x, area.y) is at `origin`, rows
// `stride` bytes apart; only pixels inside `area` are drawn, and the part drawn is returned.
FrameArea drawCursor(const CursorImage& cursor, int x, int y, std::uint8_t* origin,
                     std::size_t stride, FrameArea area);

// The image as a viewer that draws the pointer itself gets it: straight (not premultiplied)
// BGRA, with `serial` telling this shape from others.
std::shared_ptr<const PointerShape> apartShape(const CursorImage& cursor, std::uint64_t serial);
