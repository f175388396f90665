#pragma once

#include <optional>
#include <vector>

// The arithmetic that lets a remote session fit the viewer: standard capture heights, the
// viewer's window size, the capture size for a display, framebuffer-to-display coordinates,
// and the display mode that best fits a window. Pure; used on both the agent's and the
// viewer's side.
namespace AgentDisplay {

// The viewer's window size. Made only through `make`, which checks and limits it.
struct Viewport {
  int width = 0;
  int height = 0;
  friend bool operator==(const Viewport&, const Viewport&) = default;

  // None unless the width is 320…8192 and the height 200…4320; then limited to 3840 × 2160.
  static std::optional<Viewport> make(int width, int height);
};

struct Mode {
  int width = 0;  // points
  int height = 0;
  int pixelWidth = 0;
};

inline constexpr int heights[] = {1080, 720, 480};

// The height when it is one of the standard heights.
std::optional<int> validHeight(std::optional<long long> height);

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The capture size for a display of w × h with an optional wanted height.
Size size(int width, int height, std::optional<int> maxHeight);

// A framebuffer coordinate on the display, end pixels mapping to end points.
int screenCoordinate(int value, int streamLength, int screenLength);

// The index of the largest mode (by area, then pixel width) that fits the viewport, among
// modes of at least 640 × 480.
std::optional<std::size_t> modeIndex(const std::vector<Mode>& modes, const Viewport& fitting);

}  // namespace AgentDisplay
