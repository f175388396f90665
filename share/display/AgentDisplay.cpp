/*
 * Fits a display to a viewer with integer arithmetic that keeps no state. Window sizes are bounded
 * first, a capture size is then derived from a standard height, and pointer positions are scaled
 * back from stream to screen. Products are formed in 64 bits before dividing.
 */
#include "display/AgentDisplay.hpp"

#include <algorithm>

namespace AgentDisplay {

std::optional<Viewport> Viewport::make(int width, int height) {
  if (width < 320 || width > 8192 || height < 200 || height > 4320) return std::nullopt;
  return Viewport{std::min(width, 3840), std::min(height, 2160)};
}

std::optional<int> validHeight(std::optional<long long> height) {
  if (!height) return std::nullopt;
  for (int h : heights) {
    if (*height == h) return h;
  }
  return std::nullopt;
}

Size size(int width, int height, std::optional<int> maxHeight) {
  const auto m = validHeight(maxHeight ? std::optional<long long>(*maxHeight) : std::nullopt);
  // Never enlarges: a height that is not standard, or not below the display's, leaves the size
  // unchanged.
  if (!m || *m >= height || width < 1) return {width, height};
  // Adding half the divisor rounds to nearest: 1366 × 768 at 720 gives 1281.
  const long long w = (static_cast<long long>(width) * *m + height / 2) / height;
  return {static_cast<int>(std::max(1LL, w)), *m};
}

int screenCoordinate(int value, int streamLength, int screenLength) {
  const int clamped = std::clamp(value, 0, std::max(streamLength - 1, 0));
  // Scales by last indices, so 1279 of 1280 lands on 1919 of 1920; the divisor stays at least 1
  // for a one-pixel stream.
  return static_cast<int>(static_cast<long long>(clamped) * std::max(screenLength - 1, 0) /
                          std::max(streamLength - 1, 1));
}

std::optional<std::size_t> modeIndex(const std::vector<Mode>& modes, const Viewport& fitting) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const Mode& m = modes[i];
    if (m.width < 640 || m.height < 480) continue;
    if (m.width > fitting.width || m.height > fitting.height) continue;
    if (!best) {
      best = i;
      continue;
    }
    const Mode& b = modes[*best];
    const long long area = static_cast<long long>(m.width) * m.height;
    const long long bestArea = static_cast<long long>(b.width) * b.height;
    // On a full tie the earlier mode stays.
    if (area > bestArea || (area == bestArea && m.pixelWidth > b.pixelWidth)) best = i;
  }
  return best;
}

}  // namespace AgentDisplay
