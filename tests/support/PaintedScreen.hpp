#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rfb/ScreenSource.hpp"

// Frames painted one area at a time, each remembering what it changed; `captureChanges`
// copies only the areas painted after the frame the caller holds. Used by one test thread; the
// latest changes are kept, older held frames get whole copies. Made lending, it lends its
// frames instead: whole frames, and a frame on loan is left as it is (painting then starts a
// new one); or only what changed, copied apart as a screen read on demand gives it.
class PaintedScreen : public ScreenSource {
 public:
  enum class Lending { none, wholeFrames, changes };

  explicit PaintedScreen(FrameSize size, Lending lending = Lending::none) : lending_(lending) {
    resize(size);
  }

  void resize(FrameSize size) {
    size_ = size;
    frame_ = std::make_shared<std::vector<std::uint8_t>>();
    frame_->assign(static_cast<std::size_t>(size.width) * size.height * 4, 0);
    changes_.clear();
    changes_[++number_] = std::nullopt;
  }

  // Paints `area` in `value`; `known` false makes a frame whose change the source can't tell.
  void paint(FrameArea area, std::uint8_t value, bool known = true) {
    area = area.clip(size_);
    if (lent_ == frame_) {
      frame_ = std::make_shared<std::vector<std::uint8_t>>(*frame_);
      ++copiesOnLoan;
    }
    for (int y = area.y; y < area.y + area.height; ++y) {
      for (int x = area.x; x < area.x + area.width; ++x) {
        std::uint8_t* p = frame_->data() + (static_cast<std::size_t>(y) * size_.width + x) * 4;
        p[0] = value;
        p[1] = static_cast<std::uint8_t>(value * 7);
        p[2] = static_cast<std::uint8_t>(x ^ y);
        p[3] = 255;
      }
    }
    changes_[++number_] = known ? std::optional(area) : std::nullopt;
    if (changes_.size() > 64) changes_.erase(changes_.begin());
  }

  FrameSize size() const override { return size_; }
  bool capture(std::span<std::uint8_t> into, int width, int height) override {
    if (FrameSize{width, height} != size_ || into.size() < frame_->size()) return false;
    std::copy(frame_->begin(), frame_->end(), into.begin());
    return true;
  }
  std::optional<std::uint64_t> frameNumber() const override { return number_; }

  std::optional<CapturedFrame> captureChanges(std::span<std::uint8_t> into, int width, int height,
                                              std::optional<std::uint64_t> held) override {
    if (FrameSize{width, height} != size_ || into.size() < frame_->size()) return std::nullopt;
    const FrameArea area = changedSince(held);
    for (int y = area.y; y < area.y + area.height; ++y) {
      const std::size_t at = (static_cast<std::size_t>(y) * width + area.x) * 4;
      std::copy_n(frame_->begin() + static_cast<std::ptrdiff_t>(at),
                  static_cast<std::size_t>(area.width) * 4,
                  into.begin() + static_cast<std::ptrdiff_t>(at));
    }
    copied += static_cast<std::int64_t>(area.width) * area.height;
    return CapturedFrame{number_, area};
  }

  bool lends() const override { return lending_ != Lending::none; }
  bool lendsWholeFrames() const override { return lending_ == Lending::wholeFrames; }
  std::optional<LentFrame> lendChanges(int width, int height,
                                       std::optional<std::uint64_t> held) override {
    lent_.reset();
    if (lending_ == Lending::none || FrameSize{width, height} != size_) return std::nullopt;
    ++loans;
    const FrameArea changed = changedSince(held);
    if (lending_ == Lending::changes) {
      // Nothing around the area is there to be read.
      const std::size_t row = static_cast<std::size_t>(changed.width) * 4;
      apart_.resize(row * static_cast<std::size_t>(changed.height));
      for (int y = 0; y < changed.height; ++y) {
        std::copy_n(frame_->data() + (static_cast<std::size_t>(changed.y + y) * width +
                                      static_cast<std::size_t>(changed.x)) *
                                         4,
                    row, apart_.data() + static_cast<std::size_t>(y) * row);
      }
      return LentFrame{number_, changed, FrameView{apart_.data(), row, changed}};
    }
    lent_ = frame_;
    return LentFrame{
        number_, changed,
        FrameView{frame_->data(), static_cast<std::size_t>(width) * 4, {0, 0, width, height}}};
  }
  void endLoan() override { lent_.reset(); }

  std::int64_t copied = 0;  // pixels copied by `captureChanges`
  int loans = 0;            // frames lent
  int copiesOnLoan = 0;     // frames painted on while lent

 private:
  FrameArea changedSince(std::optional<std::uint64_t> held) const {
    FrameArea area{0, 0, size_.width, size_.height};
    if (held && changes_.count(*held) != 0) {
      area = {};
      for (auto it = changes_.upper_bound(*held); it != changes_.end(); ++it) {
        area = it->second ? area.join(*it->second) : FrameArea{0, 0, size_.width, size_.height};
      }
    }
    return area;
  }

  Lending lending_;
  std::vector<std::uint8_t> apart_;  // what changed, as lent
  FrameSize size_;
  std::shared_ptr<std::vector<std::uint8_t>> frame_, lent_;
  std::uint64_t number_ = 0;
  std::map<std::uint64_t, std::optional<FrameArea>> changes_;  // of the current size
};
