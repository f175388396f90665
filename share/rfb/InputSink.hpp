#pragma once

#include <cstdint>
#include <string>

// Where a viewer's input goes. Called from the session's read task, one call at a time, in
// the order the messages arrived; may run while the send task is capturing.
class InputSink {
 public:
  virtual ~InputSink() = default;

  // Pointer position in framebuffer pixels and the RFB button mask (bit 0 left, 1 middle,
  // 2 right, 3/4 wheel up/down, 5/6 horizontal wheel).
  virtual void pointer(int x, int y, std::uint8_t buttons) = 0;

  // An X11 keysym pressed or released.
  virtual void key(std::uint32_t keysym, bool down) = 0;

  // Text the viewer put on its clipboard, as UTF-8.
  virtual void clipboard(const std::string& text) = 0;
};
