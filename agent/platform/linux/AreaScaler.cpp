/*
 * Resamples 32-bit pixels by area averaging in fixed point, with separate weights for columns and
 * rows. The constructor works out one weight span per output column and per output row. Scaling
 * then reduces each needed source row horizontally into rowSum_ and adds it, times its row weight,
 * into acc_, from which the output row is rounded. affected goes the other way, from a changed
 * source rectangle to the output pixels whose spans touch it, and its result can be passed to
 * scale as the area. Both working rows belong to the object, so scaling calls on one object must
 * not overlap.
 */
#include "platform/linux/AreaScaler.hpp"

#include <algorithm>
#include <cstring>

namespace {
constexpr std::uint32_t kOne = 4096;
}

std::vector<AreaScaler::Span> AreaScaler::spans(int source, int target) {
  // In units of 1/target source pixels, output pixel d covers [d·source, (d+1)·source) and
  // source pixel s covers [s·target, (s+1)·target).
  std::vector<Span> out(static_cast<std::size_t>(target));
  const std::int64_t s = source, t = target;
  for (std::int64_t d = 0; d < t; ++d) {
    const std::int64_t begin = d * s, end = (d + 1) * s;
    Span& span = out[static_cast<std::size_t>(d)];
    span.first = static_cast<int>(begin / t);
    // end is exclusive, so end - 1 finds the last pixel really touched; dividing end itself would
    // add a pixel of zero weight whenever a span stops on a pixel boundary.
    const std::int64_t last = std::min<std::int64_t>((end - 1) / t, s - 1);
    std::uint32_t sum = 0;
    std::size_t largest = 0;
    for (std::int64_t i = span.first; i <= last; ++i) {
      const std::int64_t overlap = std::min(end, (i + 1) * t) - std::max(begin, i * t);
      // Scaling 3 pixels to 2, output 0 covers [0, 3) and overlaps its two source pixels by 2 and
      // 1 units: the weights are 2730 and 1365, and the missing 1 makes the first 2731.
      const auto w = static_cast<std::uint32_t>(overlap * kOne / s);
      span.weights.push_back(w);
      sum += w;
      if (w > span.weights[largest]) largest = span.weights.size() - 1;
    }
    // Rounding down loses a little; give it to the heaviest pixel so a flat area stays flat.
    span.weights[largest] += kOne - sum;
  }
  return out;
}

AreaScaler::AreaScaler(int sourceWidth, int sourceHeight, int width, int height)
    : sourceWidth_(sourceWidth),
      sourceHeight_(sourceHeight),
      width_(width),
      height_(height),
      columns_(spans(sourceWidth, width)),
      rows_(spans(sourceHeight, height)),
      rowSum_(static_cast<std::size_t>(width) * 4),
      acc_(static_cast<std::size_t>(width) * 4) {}

void AreaScaler::scale(const std::uint8_t* source, int sourceStride, std::uint8_t* out) {
  scale(source, sourceStride, out, FrameArea{0, 0, width_, height_});
}

std::pair<int, int> AreaScaler::reaching(const std::vector<Span>& spans, int begin, int end) {
  // Spans move forward with the output index, so the ones reaching in are consecutive.
  int first = 0;
  // Skips spans that end at or before begin. With 3 pixels scaled to 2 the spans are [0, 2) and
  // [1, 3), so a change to source pixel 1 alone gives {0, 2}, both outputs.
  while (first < static_cast<int>(spans.size()) &&
         spans[static_cast<std::size_t>(first)].first +
                 static_cast<int>(spans[static_cast<std::size_t>(first)].weights.size()) <=
             begin) {
    ++first;
  }
  int last = first;
  while (last < static_cast<int>(spans.size()) &&
         spans[static_cast<std::size_t>(last)].first < end) {
    ++last;
  }
  return {first, last};
}

FrameArea AreaScaler::affected(FrameArea source) const {
  source = source.clip({sourceWidth_, sourceHeight_});
  if (source.empty()) return {};
  const auto [x0, x1] = reaching(columns_, source.x, source.x + source.width);
  const auto [y0, y1] = reaching(rows_, source.y, source.y + source.height);
  return FrameArea{x0, y0, x1 - x0, y1 - y0}.clip({width_, height_});
}

void AreaScaler::scale(const std::uint8_t* source, int sourceStride, std::uint8_t* out,
                       FrameArea area) {
  area = area.clip({width_, height_});
  if (area.empty()) return;
  const std::size_t outRow = static_cast<std::size_t>(width_) * 4;
  const std::size_t left = static_cast<std::size_t>(area.x) * 4;
  const std::size_t bytes = static_cast<std::size_t>(area.width) * 4;
  // At equal sizes each span is a single pixel of weight 4096, so copying gives the same bytes as
  // the weighted path.
  if (sourceWidth_ == width_ && sourceHeight_ == height_) {
    for (int y = area.y; y < area.y + area.height; ++y) {
      std::memcpy(out + y * outRow + left,
                  source + static_cast<std::size_t>(y) * sourceStride + left, bytes);
    }
    return;
  }
  for (int y = area.y; y < area.y + area.height; ++y) {
    const Span& rowSpan = rows_[static_cast<std::size_t>(y)];
    std::fill(acc_.begin() + static_cast<std::ptrdiff_t>(left),
              acc_.begin() + static_cast<std::ptrdiff_t>(left + bytes), 0);
    for (std::size_t r = 0; r < rowSpan.weights.size(); ++r) {
      const std::uint8_t* src =
          source + static_cast<std::size_t>(rowSpan.first + static_cast<int>(r)) * sourceStride;
      for (int x = area.x; x < area.x + area.width; ++x) {
        const Span& col = columns_[static_cast<std::size_t>(x)];
        std::uint32_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
        const std::uint8_t* p = src + static_cast<std::size_t>(col.first) * 4;
        for (const std::uint32_t w : col.weights) {
          c0 += p[0] * w;
          c1 += p[1] * w;
          c2 += p[2] * w;
          c3 += p[3] * w;
          p += 4;
        }
        std::uint32_t* a = &rowSum_[static_cast<std::size_t>(x) * 4];
        a[0] = c0;
        a[1] = c1;
        a[2] = c2;
        a[3] = c3;
      }
      const std::uint32_t wy = rowSpan.weights[r];
      // 255 · 4096 · 4096 still fits in 32 bits.
      for (std::size_t i = left; i < left + bytes; ++i) acc_[i] += rowSum_[i] * wy;
    }
    std::uint8_t* o = out + y * outRow;
    // Row and column weights each add up to 4096, so acc_ holds the mean times 2^24, and adding
    // 2^23 rounds to nearest. The largest case, 255 · 2^24 + 2^23, stays below 2^32.
    for (std::size_t i = left; i < left + bytes; ++i) {
      o[i] = static_cast<std::uint8_t>((acc_[i] + (1u << 23)) >> 24);
    }
  }
}
