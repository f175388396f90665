#include "rfb/LinkPacer.hpp"

#include <algorithm>

namespace {

// The quality cap of each level; from level 4 on the frame rate gives way instead.
constexpr int kQualityCap[] = {9, 7, 5, 3, 1};
constexpr int kLastQualityLevel = 4;

}  // namespace

void LinkPacer::observe(Clock::time_point now, std::size_t queued) {
  if (queued > config_.high) {
    drainedSince_.reset();
    if (level_ < kMaxLevel && (!changed_ || now - *changed_ >= config_.downEvery)) {
      ++level_;
      changed_ = now;
    }
    return;
  }
  if (queued >= config_.low) {
    // Between the marks: neither behind nor drained, so the level holds.
    drainedSince_.reset();
    return;
  }
  if (!drainedSince_) drainedSince_ = now;
  // Each step up needs its own drained stretch, counted from the later of the drain and the
  // last step.
  const Clock::time_point from = changed_ ? std::max(*drainedSince_, *changed_) : *drainedSince_;
  if (level_ > 0 && now - from >= config_.upAfter) {
    --level_;
    changed_ = now;
  }
}

std::optional<int> LinkPacer::quality(std::optional<int> wanted) const {
  if (!wanted) return wanted;
  return std::min(*wanted, kQualityCap[std::min(level_, kLastQualityLevel)]);
}

std::chrono::milliseconds LinkPacer::spacing() const {
  const int doublings = std::max(level_ - kLastQualityLevel, 0);
  return config_.spacing * (1 << doublings);
}
