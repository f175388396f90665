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
    const std::int64_t last = std::min<std::int64_t>((end - 1) / t, s - 1);
    std::uint32_t sum = 0;
    std::size_t largest = 0;
    for (std::int64_t i = span.first; i <= last; ++i) {
      const std::int64_t overlap = std::min(end, (i + 1) * t) - std::max(begin, i * t);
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
  const std::size_t outRow = static_cast<std::size_t>(width_) * 4;
  if (sourceWidth_ == width_ && sourceHeight_ == height_) {
    for (int y = 0; y < height_; ++y) {
      std::memcpy(out + y * outRow, source + static_cast<std::size_t>(y) * sourceStride, outRow);
    }
    return;
  }
  for (int y = 0; y < height_; ++y) {
    const Span& rowSpan = rows_[static_cast<std::size_t>(y)];
    std::fill(acc_.begin(), acc_.end(), 0);
    for (std::size_t r = 0; r < rowSpan.weights.size(); ++r) {
      const std::uint8_t* src =
          source + static_cast<std::size_t>(rowSpan.first + static_cast<int>(r)) * sourceStride;
      for (int x = 0; x < width_; ++x) {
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
      for (std::size_t i = 0; i < acc_.size(); ++i) acc_[i] += rowSum_[i] * wy;
    }
    std::uint8_t* o = out + y * outRow;
    for (std::size_t i = 0; i < acc_.size(); ++i) {
      o[i] = static_cast<std::uint8_t>((acc_[i] + (1u << 23)) >> 24);
    }
  }
}
