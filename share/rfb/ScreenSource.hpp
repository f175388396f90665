#pragma once

#include <cstdint>
#include <optional>
#include <span>

struct FrameSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// Where frames come from. `capture` is called from the session's send task and must be safe
// against the source's own delivery of frames.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;

  // The size in pixels of the frames the source delivers now.
  virtual FrameSize size() const = 0;

  // Copies the newest frame into `into` as width × height pixels of 4 bytes (blue, green, red,
  // alpha), rows top to bottom without gaps. Returns false and leaves `into` untouched when
  // there is no frame yet, the frame has another size, or `into` is too small. Never waits.
  virtual bool capture(std::span<std::uint8_t> into, int width, int height) = 0;

  // A number that changes whenever the source has a newer frame, so that an unchanged screen
  // costs neither a copy nor a compare; none when the source can't tell.
  virtual std::optional<std::uint64_t> frameNumber() const { return std::nullopt; }
};
