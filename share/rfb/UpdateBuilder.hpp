#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/ByteBuffer.hpp"
#include "rfb/Deflater.hpp"
#include "rfb/PixelFormat.hpp"
#include "rfb/ScreenSource.hpp"

// What the viewer asked for with SetPixelFormat and SetEncodings.
struct ViewerSettings {
  PixelFormat format;
  bool zlib = false;         // lists the zlib encoding
  bool desktopSize = false;  // lists the DesktopSize pseudo-encoding
};

// Builds FramebufferUpdate messages for one RFB session: size changes, full frames, and the
// changed regions found by comparing 64 × 64 tiles with the frame the viewer already has.
// Owned and called only by the session's send task. The two frame buffers are kept and
// swapped, and the message and conversion buffers reused, so a round allocates nothing once
// the sizes have settled.
class UpdateBuilder {
 public:
  static constexpr int tile = 64;

  explicit UpdateBuilder(ScreenSource& screen) : screen_(screen) {}

  // The size the viewer was told in ServerInit.
  void announce(FrameSize size) { size_ = size; }

  // The next update for the whole screen, or nothing when there is nothing to send. The
  // returned message stays valid until the next call. Throws RfbError when the screen size
  // changed and the viewer cannot follow.
  std::optional<std::span<const std::uint8_t>> build(const ViewerSettings& settings, bool full);

  // The framebuffer size last announced to the viewer.
  FrameSize size() const { return size_; }

  // Pixel payload bytes put into rectangles so far.
  std::uint64_t bytesSent() const { return bytesSent_; }

 private:
  void appendRect(int x, int y, int w, int h, bool zlib);
  void convertRect(int x, int y, int w, int h, std::uint8_t* out);
  bool tileRowsDiffer(int x, int y, int w, int h) const;
  void finish();

  ScreenSource& screen_;
  FrameSize size_;
  std::vector<std::uint8_t> current_;
  std::vector<std::uint8_t> previous_;
  bool havePrevious_ = false;
  std::optional<std::uint64_t> previousNumber_;  // the source's number of `previous_`
  ByteBuffer message_;
  ByteBuffer scratch_;  // converted pixels of a zlib rectangle
  std::uint16_t count_ = 0;
  std::optional<PixelConverter> converter_;
  std::unique_ptr<Deflater> deflater_;
  std::uint64_t bytesSent_ = 0;
};
