#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// A display's modes as the platform lists and sets them (XRandR output modes on Linux, where
// points are pixels).
namespace platform {

struct DisplayMode {
  int width = 0;  // points
  int height = 0;
  int pixelWidth = 0;
  std::int32_t id = 0;  // the platform's mode id
  bool usableForDesktop = true;
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

class DisplayModes {
 public:
  virtual ~DisplayModes() = default;
  virtual std::optional<DisplayMode> current(std::uint32_t display) = 0;
  // All modes, duplicates of low resolutions included, in the platform's order.
  virtual std::vector<DisplayMode> all(std::uint32_t display) = 0;
  // 0 on success, else the platform's error code.
  virtual int set(std::uint32_t display, const DisplayMode& mode) = 0;
};

}  // namespace platform
