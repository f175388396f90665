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
#include "rfb/MoveFinder.hpp"
#include "rfb/PixelFormat.hpp"
#include "rfb/PointerUpdates.hpp"
#include "rfb/ScreenSource.hpp"
#include "rfb/TightEncoder.hpp"

// What the viewer asked for with SetPixelFormat and SetEncodings.
struct ViewerSettings {
  PixelFormat format;
  bool zlib = false;               // lists the zlib encoding
  bool tight = false;              // lists the Tight encoding
  bool copyRect = false;           // lists CopyRect
  bool desktopSize = false;        // lists the DesktopSize pseudo-encoding
  bool cursor = false;             // lists the Cursor pseudo-encoding: it draws the pointer itself
  bool pointerPos = false;         // lists the PointerPos pseudo-encoding
  bool lastRect = false;           // lists the LastRect pseudo-encoding
  bool continuousUpdates = false;  // lists the ContinuousUpdates pseudo-encoding
  bool fence = false;              // lists the Fence pseudo-encoding
  // Which of Tight, zlib and raw the viewer listed first: the one it prefers.
  std::int32_t preferred = 0;
  // The JPEG quality level it asked for (0 to 9); none keeps every rectangle lossless.
  std::optional<int> quality;
  // The compression level it asked for (0 to 9); none leaves the choice to the server.
  std::optional<int> compressLevel;
};

// Builds FramebufferUpdate messages for one RFB session: size changes, full frames, and the
// changed regions found by comparing 64 × 64 tiles with the frame the viewer already has; in
// each run of changed tiles only the bounding rectangles of the pixels that differ are sent.
// They go as Tight to a viewer that prefers it, else as zlib or raw.
// Owned and called only by the session's send task. It keeps one frame of its own: the one the
// viewer holds. A source that lends its frames is read in place, and only the area the source
// says changed since the viewer's frame is compared and then copied over; a source that can't
// lend copies into a second buffer, and the two are swapped. Each buffer remembers the source's
// number of the frame it holds, so only the area changed since then is copied and compared;
// outside it both hold the same pixels, so the rectangles found are exactly those of comparing
// every tile. The message and conversion buffers are reused, so a round allocates nothing once
// the sizes have settled. For a viewer that lists CopyRect, a part of the frame that moved
// goes first as a CopyRect (MoveFinder); for one that draws the pointer, the pointer goes apart
// from the pixels (PointerUpdates).
class UpdateBuilder {
 public:
  static constexpr int tile = 64;
  // The largest message or conversion buffer kept from one round to the next.
  static constexpr std::size_t kKeptBytes = 1 << 20;

  explicit UpdateBuilder(ScreenSource& screen) : screen_(screen) {}

  // The size the viewer was told in ServerInit.
  void announce(FrameSize size) { size_ = size; }

  // The next update for the whole screen, or nothing when there is nothing to send. The
  // returned message stays valid until the next call. Throws RfbError when the screen size
  // changed and the viewer cannot follow.
  std::optional<std::span<const std::uint8_t>> build(const ViewerSettings& settings, bool full);

  // Whether a `build` that is not full would surely find nothing: the screen has kept its size
  // and the source's frame number is that of the frame last looked at. Reads two values.
  bool upToDate() const;

  // Lets go of the copy of the viewer's frame while the screen rests, where the source can lend
  // that very frame instead; the next `build` copies it back first. For the caller's idle
  // moments: nothing is lost if the screen changes right after.
  void rest();

  // The framebuffer size last announced to the viewer.
  FrameSize size() const { return size_; }

  // Where the viewer last put the pointer itself (see PointerUpdates::viewerMoved).
  void viewerMovedPointer(FramePoint at) { pointer_.viewerMoved(at); }

  // Pixel payload bytes put into rectangles so far.
  std::uint64_t bytesSent() const { return bytesSent_; }

 private:
  void appendRect(int x, int y, int w, int h);
  void appendChanged(int x, int y, int w, int h);
  FrameArea differing(int x, int y, int w, int h) const;
  void convertRect(int x, int y, int w, int h, std::uint8_t* out);
  bool tileRowsDiffer(int x, int y, int w, int h) const;
  void compareAll();
  void compareArea(const FrameArea& area);
  void finish();
  bool appendMove(const FrameArea& area);
  void copyArea(const FrameArea& area);
  void wake();

  ScreenSource& screen_;
  FrameSize size_;
  // The frame being looked at: lent by the source, or copied into `own_` from one that can't
  // lend.
  FrameView now_;
  FrameArea within_;  // the area the compare under way looks at
  std::vector<std::uint8_t> own_;
  // The frame the viewer holds.
  std::vector<std::uint8_t> previous_;
  bool havePrevious_ = false;
  // Resting: `previous_` is let go and the source's loan of the same frame stands in for it.
  bool resting_ = false;
  FrameView restView_;
  // The source's numbers of the frames `own_` and `previous_` hold, and of the frame last
  // looked at.
  std::optional<std::uint64_t> ownNumber_;
  std::optional<std::uint64_t> previousNumber_;
  std::optional<std::uint64_t> lookedNumber_;
  ByteBuffer message_;
  ByteBuffer scratch_;  // converted pixels of a zlib rectangle
  std::uint16_t count_ = 0;
  std::optional<PixelConverter> converter_;
  std::unique_ptr<Deflater> deflater_;
  std::unique_ptr<TightEncoder> tight_;
  const ViewerSettings* settings_ = nullptr;  // of the `build` under way
  std::uint64_t bytesSent_ = 0;
  MoveFinder moves_;        // for viewers that take CopyRect
  PointerUpdates pointer_;  // for viewers that draw the pointer themselves
};
