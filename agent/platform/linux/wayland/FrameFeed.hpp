#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/ScreenPlatform.hpp"
#include "platform/linux/CursorImage.hpp"

// Turns whole pictures of a monitor, as a Wayland source hands them over (PipeWire buffers,
// screencopy), into a capture stream's frames: scaled to the stream size by area averaging,
// the changed area found by comparing tiles with the picture before (the compositors give no
// damage), the pointer drawn in where the source gives it apart (or handed on apart, for a
// viewer that draws it itself), at most 15 frames a second.
// Sources call in on their own thread and get their buffer back at once: the picture is
// copied, and frames go out on the feed's own thread, so a slow consumer never holds a
// compositor's buffer nor makes it wait.
namespace wayland {

using CursorShape = CursorImage;

class FrameFeed {
 public:
  FrameFeed(int width, int height, std::function<void(const platform::Sample&)> deliver);
  ~FrameFeed();
  FrameFeed(const FrameFeed&) = delete;
  FrameFeed& operator=(const FrameFeed&) = delete;

  // A whole picture of the monitor, 32 bits a pixel in B, G, R, X order (the fourth byte is
  // ignored), rows `stride` bytes apart. Copied before the call returns.
  void picture(const std::uint8_t* pixels, int stride, int width, int height);
  // The pointer as the source reports it apart from the picture: its shape (kept until the
  // next one), and where its hot spot is in monitor pixels (none: hidden or off the monitor).
  // A source that draws the pointer into its pictures never calls these.
  void cursorShape(CursorShape shape);
  void cursorPosition(std::optional<platform::Point> at);
  // Asks for frames without the pointer, which then carry its shape and place apart (true), or
  // with it drawn in. Only a pointer the source reports apart can be left out: false (and the
  // pointer stays drawn in) while no shape has come.
  bool leavePointerOut(bool out);
  // The source has ended for good (the desktop stopped sharing, the compositor went away): a
  // sample with the stopped status goes out and no frame follows.
  void end();
  // Stops the feed's thread; nothing is delivered after it returns. Idempotent.
  void stop() noexcept;

 private:
  struct State;
  void run();
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace wayland
