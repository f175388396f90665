#include "rfb/UpdateBuilder.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/Bytes.hpp"
#include "rfb/RectHeader.hpp"
#include "rfb/RfbError.hpp"
#include "rfb/RfbProtocol.hpp"

namespace {

constexpr auto putHeader = rfb::putRectHeader;

}  // namespace

std::optional<std::span<const std::uint8_t>> UpdateBuilder::build(const ViewerSettings& settings,
                                                                  bool full) {
  if (!converter_ || converter_->format() != settings.format) converter_.emplace(settings.format);
  pointer_.follow(screen_, settings.cursor);
  settings_ = &settings;

  const FrameSize now = screen_.size();
  // A large message (a raw full frame) is not kept for the rounds after it, which are mostly
  // small: holding it would keep several megabytes resident for good.
  if (message_.capacity() > kKeptBytes) ByteBuffer().swap(message_);
  message_.clear();
  // The type, a padding byte and the rectangle count, which `finish` fills in.
  message_.insert(message_.end(), {rfb::kFramebufferUpdate, 0, 0, 0});
  count_ = 0;

  bool resized = false;
  if (now != size_) {
    if (!settings.desktopSize)
      throw RfbError("The screen size changed and the viewer can't follow it.");
    size_ = now;
    havePrevious_ = false;
    putHeader(message_, 0, 0, now.width, now.height, rfb::kDesktopSize);
    ++count_;
    resized = true;
    full = true;
  }
  const int w = now.width, h = now.height;
  if (w < 1 || h < 1) return std::nullopt;

  const std::size_t frameBytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  const FrameArea whole{0, 0, w, h};
  if (resting_) wake();
  if (previous_.size() != frameBytes) {
    previous_.assign(frameBytes, 0);
    std::vector<std::uint8_t>().swap(own_);
    havePrevious_ = false;
  }
  if (!havePrevious_) ownNumber_ = previousNumber_ = lookedNumber_ = std::nullopt;

  if (!full && havePrevious_ && upToDate()) return std::nullopt;
  const bool lending = screen_.lends();
  // What the frame being looked at may differ in from the one `previous_` holds, and whether
  // the source vouches that it differs nowhere else.
  FrameArea area = whole;
  bool vouched = false;
  std::optional<std::uint64_t> number;
  if (lending) {
    // A loan shows the newest frame where it differs from the viewer's: only that is read.
    const auto held = havePrevious_ && !full ? previousNumber_ : std::nullopt;
    auto lent = screen_.lendChanges(w, h, held);
    if (lent && !lent->pixels.area.holds(held ? lent->changed.clip(now) : whole)) {
      screen_.endLoan();
      lent.reset();
    }
    if (!lent) {
      if (!resized) return std::nullopt;
      finish();
      return std::span<const std::uint8_t>(message_);
    }
    number = lent->number;
    now_ = lent->pixels;
    area = held ? lent->changed.clip(now) : whole;
    vouched = held && number && area != whole;
  } else {
    // The source copies into a frame of our own, whose number tells it what it holds.
    if (own_.size() != frameBytes) {
      own_.assign(frameBytes, 0);
      ownNumber_ = std::nullopt;
    }
    const auto held = ownNumber_;
    const auto taken = screen_.captureChanges(own_, w, h, held);
    if (!taken) {
      // Nothing was copied; the buffer's number still holds.
      if (!resized) return std::nullopt;
      finish();
      return std::span<const std::uint8_t>(message_);
    }
    number = ownNumber_ = taken->number;
    now_ = FrameView{own_.data(), static_cast<std::size_t>(w) * 4, whole};
    // Outside the changed area `own_` still holds the frame `held`, and `previous_` differs
    // from it only where frames between the two changed, which the area covers as long as
    // `previous_` is no older than `held`.
    area = taken->changed.clip(now);
    vouched = held && previousNumber_ && taken->number && *previousNumber_ <= *taken->number &&
              area != whole;
  }
  lookedNumber_ = number;
  count_ += static_cast<std::uint16_t>(
      pointer_.append(screen_, settings.pointerPos, *converter_, now, message_));

  const bool everything = full || !havePrevious_;
  if (everything) {
    appendRect(0, 0, w, h);
  } else {
    const bool moved = settings.copyRect && appendMove(vouched ? area : whole);
    if (vouched) {
      compareArea(area);
    } else {
      compareAll();
    }
    if (count_ == 0) {
      // Nothing differs: the viewer's frame is the newest one as it stands.
      if (lending) {
        previousNumber_ = number;
        screen_.endLoan();
      }
      return std::nullopt;
    }
    if (moved && !lending) {
      // `previous_` now holds neither frame, but the viewer's will be the new one once this
      // update is drawn: make it so here too, so that both buffers keep a frame and its number.
      copyArea(moves_.differing());
      previousNumber_ = ownNumber_;
    }
  }
  if (lending) {
    // The viewer's frame becomes the lent one: it differs from ours only inside `area`.
    copyArea(everything || !vouched ? whole : area);
    previousNumber_ = number;
    screen_.endLoan();
    now_ = {};
  } else {
    std::swap(own_, previous_);
    std::swap(ownNumber_, previousNumber_);
  }
  havePrevious_ = true;
  if (scratch_.capacity() > kKeptBytes) ByteBuffer().swap(scratch_);
  finish();
  return std::span<const std::uint8_t>(message_);
}

void UpdateBuilder::rest() {
  screen_.rest();
  // A source that lends only what changed can't stand in for the viewer's frame, and asking it
  // for a loan would take the changes it has.
  if (resting_ || !havePrevious_ || !previousNumber_ || !screen_.lendsWholeFrames()) return;
  const FrameArea whole{0, 0, size_.width, size_.height};
  auto lent = screen_.lendChanges(size_.width, size_.height, previousNumber_);
  // Only a loan of the very frame the viewer holds, whole, can stand in for `previous_`.
  if (lent && lent->number == previousNumber_ && lent->changed.empty() &&
      lent->pixels.area.holds(whole)) {
    restView_ = lent->pixels;
    std::vector<std::uint8_t>().swap(previous_);
    std::vector<std::uint8_t>().swap(own_);
    resting_ = true;
    return;
  }
  if (lent) screen_.endLoan();
}

void UpdateBuilder::wake() {
  resting_ = false;
  const std::size_t row = static_cast<std::size_t>(size_.width) * 4;
  if (havePrevious_ && restView_.area == FrameArea{0, 0, size_.width, size_.height}) {
    previous_.resize(static_cast<std::size_t>(size_.height) * row);
    for (int y = 0; y < size_.height; ++y) {
      std::memcpy(previous_.data() + static_cast<std::size_t>(y) * row, restView_.at(0, y), row);
    }
  } else {
    havePrevious_ = false;
  }
  restView_ = {};
  screen_.endLoan();
}

bool UpdateBuilder::upToDate() const {
  const auto number = screen_.frameNumber();
  return number && number == lookedNumber_ && screen_.size() == size_;
}

void UpdateBuilder::compareAll() {
  const int w = size_.width, h = size_.height;
  within_ = {0, 0, w, h};
  for (int y = 0; y < h; y += tile) {
    const int bandHeight = std::min(tile, h - y);
    // A band is contiguous in memory: one compare settles the common case of no change.
    const std::size_t bandOffset = static_cast<std::size_t>(y) * w * 4;
    const std::size_t bandBytes = static_cast<std::size_t>(bandHeight) * w * 4;
    if (now_.stride == static_cast<std::size_t>(w) * 4 &&
        std::memcmp(now_.at(0, y), previous_.data() + bandOffset, bandBytes) == 0) {
      continue;
    }
    int runStart = -1;
    for (int x = 0; x < w; x += tile) {
      const int tileWidth = std::min(tile, w - x);
      if (tileRowsDiffer(x, y, tileWidth, bandHeight)) {
        if (runStart < 0) runStart = x;
      } else if (runStart >= 0) {
        appendChanged(runStart, y, x - runStart, bandHeight);
        runStart = -1;
      }
    }
    if (runStart >= 0) appendChanged(runStart, y, w - runStart, bandHeight);
  }
}

// The same tiles and runs as `compareAll`, looking only inside `area`: a tile outside it is
// the same in both buffers, so a run of changed tiles ends where the area's tiles end, and a
// tile differs exactly when its part inside the area does.
void UpdateBuilder::compareArea(const FrameArea& area) {
  if (area.empty()) return;
  const int w = size_.width, h = size_.height;
  within_ = area;
  const int firstColumn = area.x / tile * tile;
  const int columnsEnd = std::min(w, (area.x + area.width + tile - 1) / tile * tile);
  const int rowsEnd = std::min(h, area.y + area.height);
  for (int y = area.y / tile * tile; y < rowsEnd; y += tile) {
    const int bandHeight = std::min(tile, h - y);
    const int y0 = std::max(y, area.y), y1 = std::min(y + bandHeight, rowsEnd);
    int runStart = -1;
    for (int x = firstColumn; x < columnsEnd; x += tile) {
      const int tileWidth = std::min(tile, w - x);
      const int x0 = std::max(x, area.x), x1 = std::min(x + tileWidth, area.x + area.width);
      if (tileRowsDiffer(x0, y0, x1 - x0, y1 - y0)) {
        if (runStart < 0) runStart = x;
      } else if (runStart >= 0) {
        appendChanged(runStart, y, x - runStart, bandHeight);
        runStart = -1;
      }
    }
    if (runStart >= 0) appendChanged(runStart, y, columnsEnd - runStart, bandHeight);
  }
}

bool UpdateBuilder::tileRowsDiffer(int x, int y, int w, int h) const {
  const std::size_t stride = static_cast<std::size_t>(size_.width) * 4;
  const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
  std::size_t offset = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
  for (int r = 0; r < h; ++r, offset += stride) {
    if (std::memcmp(now_.at(x, y + r), previous_.data() + offset, rowBytes) != 0) return true;
  }
  return false;
}

// The tiles of a run, each cut down to the pixels that differ, and neighbours joined where one
// rectangle costs less than two. Pixels outside a source's changed area are the same in both
// buffers, so this finds the same rectangles whether the whole frame or only the area was
// compared.
void UpdateBuilder::appendChanged(int x, int y, int w, int h) {
  // What a rectangle costs beyond its pixels, counted in pixels: its header and the
  // encoding's own bytes.
  constexpr int kRectCost = 8;
  FrameArea pending;
  for (int tx = x; tx < x + w; tx += tile) {
    const FrameArea box = differing(tx, y, std::min(tile, x + w - tx), h);
    if (box.empty()) continue;
    const FrameArea both = pending.join(box);
    if (pending.empty() || both.width * both.height <= pending.width * pending.height +
                                                           box.width * box.height + kRectCost) {
      pending = both;
    } else {
      appendRect(pending.x, pending.y, pending.width, pending.height);
      pending = box;
    }
  }
  if (!pending.empty()) appendRect(pending.x, pending.y, pending.width, pending.height);
}

// The smallest area holding every pixel of the given one that differs between the buffers.
FrameArea UpdateBuilder::differing(int x, int y, int w, int h) const {
  // Only the part inside the compared area: outside it nothing differs, and a lent frame
  // shows nothing there.
  {
    const int x1 = std::min(x + w, within_.x + within_.width);
    const int y1 = std::min(y + h, within_.y + within_.height);
    x = std::max(x, within_.x);
    y = std::max(y, within_.y);
    w = x1 - x;
    h = y1 - y;
    if (w <= 0 || h <= 0) return {};
  }
  const std::size_t stride = static_cast<std::size_t>(size_.width) * 4;
  auto at = [&](int column, int row) {
    return static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(column) * 4;
  };
  auto rowDiffers = [&](int row) {
    return std::memcmp(now_.at(x, row), previous_.data() + at(x, row),
                       static_cast<std::size_t>(w) * 4) != 0;
  };
  int top = y, bottom = y + h;
  while (top < bottom && !rowDiffers(top)) ++top;
  if (top == bottom) return {};
  while (!rowDiffers(bottom - 1)) --bottom;
  int left = x + w, right = x;
  for (int row = top; row < bottom; ++row) {
    for (int column = x; column < left; ++column) {
      if (std::memcmp(now_.at(column, row), previous_.data() + at(column, row), 4)) {
        left = column;
        break;
      }
    }
    for (int column = x + w; column > std::max(right, left); --column) {
      if (std::memcmp(now_.at(column - 1, row), previous_.data() + at(column - 1, row), 4)) {
        right = column;
        break;
      }
    }
  }
  return {left, top, right - left, bottom - top};
}

void UpdateBuilder::convertRect(int x, int y, int w, int h, std::uint8_t* out) {
  const std::size_t bpp = static_cast<std::size_t>(converter_->bytesPerPixel());
  const std::size_t stride = now_.stride;
  const std::uint8_t* src = now_.at(x, y);
  if (stride == static_cast<std::size_t>(w) * 4) {
    // Whole rows are contiguous in both buffers.
    converter_->convert(src, static_cast<std::size_t>(w) * h, out);
    return;
  }
  for (int r = 0; r < h; ++r) {
    converter_->convert(src + r * stride, static_cast<std::size_t>(w),
                        out + static_cast<std::size_t>(r) * w * bpp);
  }
}

void UpdateBuilder::appendRect(int x, int y, int w, int h) {
  if (settings_->preferred == rfb::kTight) {
    if (!tight_) tight_ = std::make_unique<TightEncoder>();
    const int added =
        tight_->encode(now_, {x, y, w, h}, *converter_,
                       {settings_->quality, settings_->compressLevel}, message_, bytesSent_);
    count_ = static_cast<std::uint16_t>(count_ + added);
    return;
  }
  const bool zlib = settings_->zlib;
  const std::size_t pixelBytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) *
                                 static_cast<std::size_t>(converter_->bytesPerPixel());
  if (zlib && !deflater_) deflater_ = std::make_unique<Deflater>();
  // Should zlib ever fail to start, raw rectangles still reach the viewer, which must
  // accept them whatever it asked for.
  if (zlib && deflater_->ok()) {
    scratch_.resize(pixelBytes);
    convertRect(x, y, w, h, scratch_.data());
    putHeader(message_, x, y, w, h, rfb::kZlib);
    const std::size_t lengthAt = message_.size();
    message_.insert(message_.end(), 4, 0);
    const std::size_t compressed = deflater_->compress(scratch_, message_);
    message_[lengthAt] = static_cast<std::uint8_t>(compressed >> 24);
    message_[lengthAt + 1] = static_cast<std::uint8_t>(compressed >> 16);
    message_[lengthAt + 2] = static_cast<std::uint8_t>(compressed >> 8);
    message_[lengthAt + 3] = static_cast<std::uint8_t>(compressed);
    bytesSent_ += compressed;
  } else {
    putHeader(message_, x, y, w, h, rfb::kRaw);
    const std::size_t at = message_.size();
    message_.resize(at + pixelBytes);
    convertRect(x, y, w, h, message_.data() + at);
    bytesSent_ += pixelBytes;
  }
  ++count_;
}

// A CopyRect for the largest part of the frame that moved, which goes before every other
// rectangle: its source is read from the frame the viewer holds. The move is then made in
// `previous_` as well, so the comparison that follows finds only what the move did not bring.
bool UpdateBuilder::appendMove(const FrameArea& area) {
  const std::size_t stride = static_cast<std::size_t>(size_.width) * 4;
  const FrameView held{previous_.data(), stride, {0, 0, size_.width, size_.height}};
  const auto move = moves_.find(held, now_, size_, area);
  if (!move) return false;
  const FrameArea& to = move->to;
  const FrameArea from = move->from();
  putHeader(message_, to.x, to.y, to.width, to.height, rfb::kCopyRect);
  bytes::putBe16(message_, static_cast<std::uint32_t>(from.x));
  bytes::putBe16(message_, static_cast<std::uint32_t>(from.y));
  bytesSent_ += 4;
  ++count_;
  const std::size_t rowBytes = static_cast<std::size_t>(to.width) * 4;
  // Rows are copied away from the direction of the move, so none is overwritten before it is
  // read; memmove takes care of a row that overlaps itself.
  for (int i = 0; i < to.height; ++i) {
    const int r = move->dy > 0 ? to.height - 1 - i : i;
    std::memmove(previous_.data() + static_cast<std::size_t>(to.y + r) * stride +
                     static_cast<std::size_t>(to.x) * 4,
                 previous_.data() + static_cast<std::size_t>(from.y + r) * stride +
                     static_cast<std::size_t>(from.x) * 4,
                 rowBytes);
  }
  return true;
}

void UpdateBuilder::copyArea(const FrameArea& area) {
  const std::size_t stride = static_cast<std::size_t>(size_.width) * 4;
  for (int y = area.y; y < area.y + area.height; ++y) {
    const std::size_t at =
        static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(area.x) * 4;
    std::memcpy(previous_.data() + at, now_.at(area.x, y),
                static_cast<std::size_t>(area.width) * 4);
  }
}

void UpdateBuilder::finish() {
  message_[2] = static_cast<std::uint8_t>(count_ >> 8);
  message_[3] = static_cast<std::uint8_t>(count_);
}
