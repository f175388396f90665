/*
 * Stands in for a screen and for the receiver of input: one class serves pixels held in memory,
 * two wrap another source, and one writes down the input it is given. Tests set the picture, the
 * pointer and the answers through calls and public fields, then read back what was asked of the
 * fake. The picture methods share one mutex, so a capture on another thread sees pixels that match
 * the size.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rfb/InputSink.hpp"
#include "rfb/ScreenSource.hpp"

// A screen whose size and pixels the test sets directly.
class FakeScreen : public ScreenSource {
 public:
  explicit FakeScreen(FrameSize size = {64, 64}) { resize(size); }

  void resize(FrameSize size) {
    std::lock_guard guard(mutex_);
    size_ = size;
    // Drops the old picture: every byte becomes zero, alpha included, until set or fill writes it.
    // At four bytes a pixel, 64 by 64 takes 16384 bytes.
    pixels_.assign(static_cast<std::size_t>(size.width) * size.height * 4, 0);
  }

  // Sets pixel (x, y) to blue, green, red with alpha 255.
  void set(int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    std::lock_guard guard(mutex_);
    // Rows follow each other without padding: in a 64-wide screen, pixel (2, 1) starts at byte (64
    // + 2) * 4 = 264. The position is not checked, so x and y must lie inside the current size.
    std::uint8_t* p = pixels_.data() + (static_cast<std::size_t>(y) * size_.width + x) * 4;
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 0xFF;
  }

  // Replaces the whole picture; `pixels` must hold at least width * height * 4 bytes, since the
  // length copied is that of the stored picture.
  void fill(std::span<const std::uint8_t> pixels) {
    std::lock_guard guard(mutex_);
    std::memcpy(pixels_.data(), pixels.data(), pixels_.size());
  }

  std::vector<std::uint8_t> pixels() const {
    std::lock_guard guard(mutex_);
    return pixels_;
  }

  FrameSize size() const override {
    std::lock_guard guard(mutex_);
    return size_;
  }

  bool capture(std::span<std::uint8_t> into, int width, int height) override {
    std::lock_guard guard(mutex_);
    // The size is compared under the same lock as the copy, so a caller that asked for the size
    // before a resize gets false and an untouched buffer, not a picture of another shape. Refused
    // calls do not count in `captures`.
    if (!available || width != size_.width || height != size_.height ||
        into.size() < pixels_.size()) {
      return false;
    }
    std::memcpy(into.data(), pixels_.data(), pixels_.size());
    ++captures;
    return true;
  }

  // Painting does not advance this; a test that wants a new frame noticed sets `number` itself.
  std::optional<std::uint64_t> frameNumber() const override { return number; }

  // Watched only when `watchable`; `watcher` is then what the server left to be called.
  bool watchFrames(std::function<void()> wake) override {
    if (!watchable) return false;
    // Only kept here: set, fill and resize don't call it, so the test calls `watcher` to announce
    // a frame.
    watcher = std::move(wake);
    return true;
  }

  // The pointer apart from the picture, offered only when `pointerApartable`: what the server
  // last asked, and the shape and place the test sets.
  bool leavePointerOut(bool out) override {
    std::lock_guard guard(mutex_);
    // Noted even when the answer is false, so pointerAsked tells what was requested, not whether
    // it was granted.
    pointerOut = out;
    return pointerApartable;
  }
  std::shared_ptr<const PointerShape> pointerShape() const override {
    std::lock_guard guard(mutex_);
    return pointerApartable && pointerOut ? shape : nullptr;
  }
  std::optional<FramePoint> pointerPosition() const override {
    std::lock_guard guard(mutex_);
    return pointerApartable && pointerOut ? pointerAt : std::nullopt;
  }
  void setPointer(std::shared_ptr<const PointerShape> s, std::optional<FramePoint> at) {
    std::lock_guard guard(mutex_);
    shape = std::move(s);
    pointerAt = at;
  }
  bool pointerAsked() const {
    std::lock_guard guard(mutex_);
    return pointerOut;
  }

  bool pointerApartable = false;
  bool pointerOut = false;
  std::shared_ptr<const PointerShape> shape;
  std::optional<FramePoint> pointerAt;

  bool watchable = false;
  std::function<void()> watcher;
  bool available = true;
  std::optional<std::uint64_t> number;  // what frameNumber answers
  int captures = 0;

 private:
  mutable std::mutex mutex_;
  FrameSize size_;
  std::vector<std::uint8_t> pixels_;
};

// Passes everything through to another source; tests override what they watch or withhold.
class ForwardingScreen : public ScreenSource {
 public:
  // Holds a reference only, so `source` must outlive this object.
  explicit ForwardingScreen(ScreenSource& source) : source_(source) {}
  FrameSize size() const override { return source_.size(); }
  bool capture(std::span<std::uint8_t> into, int width, int height) override {
    return source_.capture(into, width, height);
  }
  std::optional<std::uint64_t> frameNumber() const override { return source_.frameNumber(); }
  std::optional<CapturedFrame> captureChanges(std::span<std::uint8_t> into, int width, int height,
                                              std::optional<std::uint64_t> held) override {
    return source_.captureChanges(into, width, height, held);
  }
  bool leavePointerOut(bool out) override { return source_.leavePointerOut(out); }
  std::shared_ptr<const PointerShape> pointerShape() const override {
    return source_.pointerShape();
  }
  std::optional<FramePoint> pointerPosition() const override { return source_.pointerPosition(); }
  bool lends() const override { return source_.lends(); }
  std::optional<LentFrame> lendChanges(int width, int height,
                                       std::optional<std::uint64_t> held) override {
    return source_.lendChanges(width, height, held);
  }
  void endLoan() override { source_.endLoan(); }
  bool lendsWholeFrames() const override { return source_.lendsWholeFrames(); }
  void rest() override { source_.rest(); }

 private:
  ScreenSource& source_;
};

// The frames of another source without what changed since: every capture is whole, so a
// builder over it compares every tile.
class WholeFrames : public ForwardingScreen {
 public:
  using ForwardingScreen::ForwardingScreen;
  bool lends() const override { return false; }
  bool lendsWholeFrames() const override { return false; }
  std::optional<CapturedFrame> captureChanges(std::span<std::uint8_t> into, int width, int height,
                                              std::optional<std::uint64_t> held) override {
    // The qualified call goes past ForwardingScreen's override, which would hand on the changed
    // areas the wrapped source knows.
    return ScreenSource::captureChanges(into, width, height, held);
  }
};

// Records every input call as a line of text.
class RecordingInput : public InputSink {
 public:
  void pointer(int x, int y, std::uint8_t buttons) override {
    events.push_back("pointer " + std::to_string(x) + " " + std::to_string(y) + " " +
                     std::to_string(buttons));
  }
  void key(std::uint32_t keysym, bool down) override {
    // The longest line, "key 0xffffffff down", takes 20 bytes with its terminator, so nothing is
    // cut off.
    char text[40];
    std::snprintf(text, sizeof text, "key 0x%x %s", keysym, down ? "down" : "up");
    events.push_back(text);
  }
  void clipboard(const std::string& text) override {
    clipboards.push_back(text);
    // The event gives only the length in bytes, "clipboard 3" for "abc"; the text itself is in
    // `clipboards`, in the same order.
    events.push_back("clipboard " + std::to_string(text.size()));
  }

  std::vector<std::string> events;
  std::vector<std::string> clipboards;
};
