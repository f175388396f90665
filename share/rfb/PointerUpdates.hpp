#pragma once

#include <cstdint>
#include <optional>

#include "base/ByteBuffer.hpp"
#include "rfb/PixelFormat.hpp"
#include "rfb/ScreenSource.hpp"

// The pointer of one session whose viewer draws it itself (it lists the Cursor
// pseudo-encoding): asks the source for frames without the pointer, and puts the pointer's shape
// into an update once, and again only when it changes, then its moves as PointerPos where the
// viewer lists that too, so a moving pointer costs no pixels. A viewer that doesn't list Cursor,
// or a source that can't leave the pointer out, keeps the pointer drawn into the frames. Owned
// by the session's UpdateBuilder and called only by its send task.
class PointerUpdates {
 public:
  // The most pixels a side of a pointer shape may have to be sent.
  static constexpr int maxSide = 1024;

  // Tells the source whether the viewer draws the pointer itself, when that changed.
  void follow(ScreenSource& screen, bool viewerDraws);

  // Where the viewer last put the pointer with its own pointer event: the pointer seen there
  // is its own move coming back and is not sent to it.
  void viewerMoved(FramePoint at) { viewerAt_ = at; }

  // Appends a Cursor rectangle when the shape, or the pixel format it goes in, is not the one
  // sent last, and a PointerPos rectangle (when `pointerPos`) when the pointer moved inside
  // `size`. Returns how many rectangles it appended.
  int append(ScreenSource& screen, bool pointerPos, const PixelConverter& converter, FrameSize size,
             ByteBuffer& out);

 private:
  std::optional<bool> asked_;  // what the source was last asked
  bool apart_ = false;         // the source leaves the pointer out of the frames
  std::uint64_t sentSerial_ = 0;
  std::optional<PixelFormat> sentFormat_;
  std::optional<FramePoint> sentAt_;
  std::optional<FramePoint> viewerAt_;
};
