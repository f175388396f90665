/*
 * Draws test pictures from a scenario and a frame number alone, and hands the latest one to
 * whoever captures it. A frame is a full background with one scenario's pattern painted over it,
 * so nothing carries over from the frame before. Showing a frame renders it into a new buffer,
 * then swaps picture and size in together under the mutex that readers also take.
 */
#include "SyntheticScreen.hpp"

#include <algorithm>
#include <cstring>

namespace {

struct Region {
  int x, y, width, height;
};

// No bounds check: callers keep x and y inside `size`, through `clip` or their loop limits. The
// top byte of `bgra` is ignored, as alpha is fixed at 0xFF.
void put(std::span<std::uint8_t> into, FrameSize size, int x, int y, std::uint32_t bgra) {
  std::uint8_t* p = into.data() + (static_cast<std::size_t>(y) * size.width + x) * 4;
  p[0] = static_cast<std::uint8_t>(bgra);
  p[1] = static_cast<std::uint8_t>(bgra >> 8);
  p[2] = static_cast<std::uint8_t>(bgra >> 16);
  p[3] = 0xFF;
}

// A calm background with enough structure that a misplaced tile shows.
std::uint32_t background(int x, int y) {
  // Blue and green repeat every 256 pixels; red tells the repeats apart. At y = 5, x = 44 and x =
  // 300 both give blue 44, but red 10 and 74.
  return static_cast<std::uint32_t>((x & 0xFF) | ((y & 0xFF) << 8) | (((x ^ y) >> 2 & 0xFF) << 16));
}

std::uint32_t noise(std::uint64_t seed) {
  seed ^= seed >> 33;
  seed *= 0xff51afd7ed558ccdULL;
  seed ^= seed >> 33;
  seed *= 0xc4ceb9fe1a85ec53ULL;
  seed ^= seed >> 33;
  return static_cast<std::uint32_t>(seed);
}

// Trims only the right and bottom edges. The video region on a 640 × 480 screen keeps 40 × 180
// pixels; one starting beyond the edge gets size 0, so its loops draw nothing.
Region clip(Region r, FrameSize size) {
  r.width = std::max(0, std::min(r.width, size.width - r.x));
  r.height = std::max(0, std::min(r.height, size.height - r.y));
  return r;
}

}  // namespace

std::optional<SyntheticScreen::Scenario> SyntheticScreen::parseScenario(std::string_view name) {
  if (name == "idle") return Scenario::idle;
  if (name == "typing") return Scenario::typing;
  if (name == "scroll") return Scenario::scroll;
  if (name == "video") return Scenario::video;
  if (name == "fullscreen") return Scenario::fullscreen;
  if (name == "resize") return Scenario::resize;
  return std::nullopt;
}

int SyntheticScreen::framesPerSecond(Scenario scenario) {
  switch (scenario) {
    case Scenario::idle:
      return 0;
    case Scenario::typing:
      return 10;
    case Scenario::scroll:
      return 20;
    case Scenario::video:
      return 30;
    case Scenario::fullscreen:
      return 5;
    case Scenario::resize:
      return 1;
  }
  return 0;
}

FrameSize SyntheticScreen::sizeAt(Scenario scenario, FrameSize size, std::uint64_t frame) {
  // Frames 0 and 1 have the base size, 2 and 3 the other, 4 and 5 the base again.
  if (scenario == Scenario::resize && (frame / 2) % 2 == 1) return {1440, 900};
  return size;
}

void SyntheticScreen::render(Scenario scenario, FrameSize base, std::uint64_t frame,
                             std::span<std::uint8_t> into) {
  const FrameSize size = sizeAt(scenario, base, frame);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) put(into, size, x, y, background(x, y));
  }
  switch (scenario) {
    case Scenario::idle:
    case Scenario::resize:
      return;
    case Scenario::typing: {
      // A line of "characters" that grows by one glyph-sized block a frame.
      const Region r = clip({100, 100, 200, 30}, size);
      // The line has 25 cells of 8 pixels; at most 24 fill before frame 25 empties it.
      const int glyphs = static_cast<int>(frame % 25);
      for (int y = r.y; y < r.y + r.height; ++y) {
        for (int x = r.x; x < r.x + r.width; ++x) {
          const int glyph = (x - r.x) / 8;
          const bool ink = glyph < glyphs && ((noise(glyph * 131 + (y - r.y) / 3) >> (x % 8)) & 1);
          put(into, size, x, y, ink ? 0x202020 : 0xF8F8F8);
        }
      }
      return;
    }
    case Scenario::scroll: {
      // Content moves up 8 rows a frame.
      const Region r = clip({200, 150, 1000, 700}, size);
      for (int y = r.y; y < r.y + r.height; ++y) {
        const std::uint64_t line = static_cast<std::uint64_t>(y - r.y) + frame * 8;
        for (int x = r.x; x < r.x + r.width; ++x) {
          const bool text = (line % 20) < 12 && ((noise(line / 20 * 977 + (x - r.x) / 6) & 3) != 0);
          put(into, size, x, y, text ? 0x303030 : 0xFFFFFF);
        }
      }
      return;
    }
    case Scenario::video: {
      const Region r = clip({600, 300, 640, 360}, size);
      for (int y = r.y; y < r.y + r.height; ++y) {
        for (int x = r.x; x < r.x + r.width; ++x) {
          const std::uint64_t cell =
              static_cast<std::uint64_t>((y - r.y) / 4) * 1000 + (x - r.x) / 4;
          // The frame number is part of the seed, so each 4 × 4 block gets a new colour from frame
          // to frame.
          put(into, size, x, y, noise(cell * 7919 + frame) & 0xFFFFFF);
        }
      }
      return;
    }
    case Scenario::fullscreen: {
      for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
          // A shift of 37 changes every pixel's blue byte, so no part of the screen stays the same
          // between consecutive frames.
          put(into, size, x, y, background(x + static_cast<int>(frame * 37), y) ^ 0x404040);
        }
      }
      return;
    }
  }
}

SyntheticScreen::SyntheticScreen(Scenario scenario, FrameSize size)
    : scenario_(scenario), base_(size) {
  // Gives `size` and `capture` a picture before the first animation step.
  show(0);
}

void SyntheticScreen::show(std::uint64_t frame) {
  const FrameSize size = sizeAt(scenario_, base_, frame);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size.width) * size.height * 4);
  render(scenario_, base_, frame, pixels);
  // Locked only for the swap, so captures don't wait for rendering.
  std::lock_guard guard(mutex_);
  size_ = size;
  pixels_.swap(pixels);
}

FrameSize SyntheticScreen::size() const {
  std::lock_guard guard(mutex_);
  return size_;
}

bool SyntheticScreen::capture(std::span<std::uint8_t> into, int width, int height) {
  std::lock_guard guard(mutex_);
  // The size may have changed since the caller asked for it; then `into` is left untouched.
  if (width != size_.width || height != size_.height || into.size() < pixels_.size()) return false;
  std::memcpy(into.data(), pixels_.data(), pixels_.size());
  return true;
}
