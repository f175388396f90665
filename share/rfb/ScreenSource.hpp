#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct FrameSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// A rectangle of a frame in pixels: columns x ≤ c < x + width, rows y ≤ r < y + height.
struct FrameArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  // The smallest area holding both.
  FrameArea join(const FrameArea& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    const int x0 = std::min(x, o.x), y0 = std::min(y, o.y);
    const int x1 = std::max(x + width, o.x + o.width), y1 = std::max(y + height, o.y + o.height);
    return {x0, y0, x1 - x0, y1 - y0};
  }
  // The part of this area inside `size`.
  FrameArea clip(FrameSize size) const {
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + width, size.width), y1 = std::min(y + height, size.height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
  }
  // Whether every point of `o` lies in this area.
  bool holds(const FrameArea& o) const {
    return o.empty() ||
           (o.x >= x && o.y >= y && o.x + o.width <= x + width && o.y + o.height <= y + height);
  }
  friend bool operator==(const FrameArea&, const FrameArea&) = default;
};

// Pixels of a frame read where they lie: 4-byte pixels (blue, green, red, alpha) of `area`,
// rows `stride` bytes apart. Only points inside `area` may be read.
struct FrameView {
  const std::uint8_t* origin = nullptr;  // the pixel at (area.x, area.y)
  std::size_t stride = 0;
  FrameArea area;

  const std::uint8_t* at(int x, int y) const {
    return origin + static_cast<std::size_t>(y - area.y) * stride +
           static_cast<std::size_t>(x - area.x) * 4;
  }
};

// A point of a frame in pixels.
struct FramePoint {
  int x = 0;
  int y = 0;
  friend bool operator==(const FramePoint&, const FramePoint&) = default;
};

// The pointer's picture, for a viewer that draws the pointer itself: width × height pixels of 4
// bytes (blue, green, red, alpha; not premultiplied), row after row, with the hot spot inside
// it. `serial` differs between any two shapes a source hands out.
struct PointerShape {
  std::uint64_t serial = 0;
  int width = 0;
  int height = 0;
  int xhot = 0;
  int yhot = 0;
  std::vector<std::uint8_t> bgra;
};

// What one `lendChanges` lent: the newest frame's pixels where it may differ from the frame
// numbered `held`, read in place.
struct LentFrame {
  std::optional<std::uint64_t> number;  // the source's frameNumber() of the frame
  FrameArea changed;                    // as for CapturedFrame
  FrameView pixels;                     // holds at least `changed`
};

// What one `captureChanges` took.
struct CapturedFrame {
  std::optional<std::uint64_t> number;  // the source's frameNumber() of the copied frame
  FrameArea changed;  // where the buffer may now differ from what it held before the call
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

  // Has `wake` called, from any thread, each time a newer frame is there, until it is called
  // again with an empty function (after which no call is made). False when the source never
  // calls it: the caller then keeps looking at the frame number every round.
  virtual bool watchFrames(std::function<void()> wake) {
    (void)wake;
    return false;
  }

  // Like `capture`, for a caller whose `into` already holds the frame numbered `held` (none:
  // unknown contents). A source that knows which area changed since that frame copies only
  // that area and says so; one that can't vouch for it copies and reports the whole frame.
  // None when `capture` would return false.
  virtual std::optional<CapturedFrame> captureChanges(std::span<std::uint8_t> into, int width,
                                                      int height,
                                                      std::optional<std::uint64_t> held) {
    (void)held;
    // Read before the copy: a frame that lands in between is only looked at once more.
    const auto number = frameNumber();
    if (!capture(into, width, height)) return std::nullopt;
    return CapturedFrame{number, FrameArea{0, 0, width, height}};
  }

  // Like `captureChanges`, without the copy: the pixels stay the source's and may be read
  // until `endLoan` or the next `lendChanges`. A source that can't lend says so with
  // `lends()` false, and its caller copies with `captureChanges` instead.
  virtual bool lends() const { return false; }
  virtual std::optional<LentFrame> lendChanges(int width, int height,
                                               std::optional<std::uint64_t> held) {
    (void)width;
    (void)height;
    (void)held;
    return std::nullopt;
  }
  virtual void endLoan() {}
  // Whether a loan always shows the whole frame, so that it can stand in for a copy of it.
  virtual bool lendsWholeFrames() const { return lends(); }
  // The session is idle: the source may let go of what it makes again when asked.
  virtual void rest() {}

  // The pointer apart from the picture. A source serves one session, whose viewer decides with
  // `leavePointerOut(true)` that frames come without the pointer drawn in; the answer says
  // whether the source can do so (one that can't keeps drawing it). From then on each change of
  // the pointer's shape or place counts as a newer frame (the frame number moves on, the
  // changed area may be empty), so a session that looks at the number sees it. Safe to call
  // from the session's send task while the source delivers frames.
  virtual bool leavePointerOut(bool out) {
    (void)out;
    return false;
  }
  // The shape, once the pointer is left out; none before or when the source has none.
  virtual std::shared_ptr<const PointerShape> pointerShape() const { return nullptr; }
  // Where the pointer's hot spot is in frame pixels; none when hidden, off the frame or unknown.
  virtual std::optional<FramePoint> pointerPosition() const { return std::nullopt; }
};
