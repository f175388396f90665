#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "rfb/ScreenSource.hpp"

// Scales 32-bit pixels (four 8-bit channels) from one size to another by area averaging: each
// output pixel is the mean of the source area it covers, weighted by how much of each source
// pixel lies inside it. That keeps thin lines and text legible when a 1080p desktop goes out
// at 720 or 480 lines, where nearest-pixel sampling drops whole rows. Weights are worked out
// once per size pair; the scaler itself is used by one thread.
class AreaScaler {
 public:
  AreaScaler(int sourceWidth, int sourceHeight, int width, int height);

  int sourceWidth() const { return sourceWidth_; }
  int sourceHeight() const { return sourceHeight_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // `source` has rows `sourceStride` bytes apart; `out` gets width × height pixels without
  // gaps between rows.
  void scale(const std::uint8_t* source, int sourceStride, std::uint8_t* out);
  // Like `scale`, but makes only the output pixels of `area` and leaves the rest of `out`.
  void scale(const std::uint8_t* source, int sourceStride, std::uint8_t* out, FrameArea area);

  // The output pixels that read any source pixel of `source`: after a change there, only
  // these need scaling again.
  FrameArea affected(FrameArea source) const;

 private:
  // The source pixels one output pixel covers on one axis and their weights, which add up
  // to 4096.
  struct Span {
    int first = 0;
    std::vector<std::uint32_t> weights;
  };
  static std::vector<Span> spans(int source, int target);
  // The first and end output index on one axis whose spans reach into [begin, end).
  static std::pair<int, int> reaching(const std::vector<Span>& spans, int begin, int end);

  int sourceWidth_, sourceHeight_, width_, height_;
  std::vector<Span> columns_, rows_;
  std::vector<std::uint32_t> rowSum_;  // one source row reduced horizontally, ×4096
  std::vector<std::uint32_t> acc_;     // the output row being built, ×4096²
};
