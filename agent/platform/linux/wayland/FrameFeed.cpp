#include "platform/linux/wayland/FrameFeed.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/linux/AreaScaler.hpp"

namespace wayland {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFrameInterval = std::chrono::microseconds(1000000 / 15);
// Pictures are compared in tiles of this many pixels a side: small enough that a caret costs
// little more than itself, large enough that the bookkeeping stays cheap.
constexpr int kTile = 16;
// A source picture larger than this is refused rather than copied (16384² pixels).
constexpr std::int64_t kMostPixels = std::int64_t{16384} * 16384;

}  // namespace

struct FrameFeed::State {
  int width, height;
  std::function<void(const platform::Sample&)> deliver;

  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  bool ended = false;

  // The newest picture, packed (rows width × 4 bytes apart), and what changed in it since the
  // frames were last brought up to date, in picture pixels.
  int sourceWidth = 0, sourceHeight = 0;
  std::vector<std::uint8_t> source;
  std::unique_ptr<AreaScaler> scaler;
  std::uint64_t pictures = 0;  // counts the pictures that changed something
  std::deque<std::pair<std::uint64_t, FrameArea>> changes;  // the latest pictures' changes
  bool resized = false;

  CursorShape cursor;
  std::optional<platform::Point> cursorAt;
  std::uint64_t shapes = 0, moves = 0;
  bool pointerOut = false;                    // the pointer goes apart instead of drawn in
  std::shared_ptr<const PointerShape> apart;  // the shape as it goes apart, made once per shape

  // Frames are reused once nobody else holds them; each remembers the picture it shows and
  // where its pointer is, so bringing it up to date scales only what changed since.
  struct Pooled {
    std::shared_ptr<platform::Frame> frame;
    std::uint64_t picture = 0;  // 0: contents unknown
    FrameArea cursor;
  };
  std::vector<Pooled> pool;
  std::uint64_t delivered = 0;  // the picture the last delivered frame shows; 0: none
  FrameArea deliveredCursor;
  std::uint64_t deliveredShape = 0, deliveredMove = 0;

  // Copies `pixels` into `source`, tile by tile where the size is unchanged, and returns the
  // bounds of what differed (all of it after a size change).
  FrameArea take(const std::uint8_t* pixels, int stride, int w, int h) {
    const std::size_t row = static_cast<std::size_t>(w) * 4;
    if (w != sourceWidth || h != sourceHeight || source.empty()) {
      sourceWidth = w;
      sourceHeight = h;
      source.assign(row * h, 0);
      for (int y = 0; y < h; ++y) {
        std::memcpy(source.data() + row * y, pixels + static_cast<std::size_t>(stride) * y, row);
      }
      resized = true;
      return {0, 0, w, h};
    }
    int x0 = w, y0 = h, x1 = 0, y1 = 0;
    for (int ty = 0; ty < h; ty += kTile) {
      const int rows = std::min(kTile, h - ty);
      for (int tx = 0; tx < w; tx += kTile) {
        const std::size_t bytes = static_cast<std::size_t>(std::min(kTile, w - tx)) * 4;
        const std::size_t offset = static_cast<std::size_t>(tx) * 4;
        bool differs = false;
        for (int y = ty; y < ty + rows; ++y) {
          std::uint8_t* held = source.data() + row * y + offset;
          const std::uint8_t* now = pixels + static_cast<std::size_t>(stride) * y + offset;
          if (!differs && std::memcmp(held, now, bytes) == 0) continue;
          differs = true;
          std::memcpy(held, now, bytes);
        }
        if (!differs) continue;
        x0 = std::min(x0, tx);
        y0 = std::min(y0, ty);
        x1 = std::max(x1, tx + static_cast<int>(bytes / 4));
        y1 = std::max(y1, ty + rows);
      }
    }
    if (x1 <= x0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
  }

  Pooled& spare() {
    for (auto& p : pool) {
      if (p.frame.use_count() == 1) return p;
    }
    auto f = std::make_shared<platform::Frame>();
    f->width = width;
    f->height = height;
    f->bytesPerRow = width * 4;
    f->pixels.resize(static_cast<std::size_t>(f->bytesPerRow) * height);
    if (pool.size() >= 3) pool.erase(pool.begin());  // held elsewhere for long; let it go
    pool.push_back({f, 0, {}});
    return pool.back();
  }

  FrameArea toFrame(const FrameArea& area) const {
    return area.empty() ? FrameArea{} : scaler->affected(area);
  }

  bool knownSince(std::uint64_t picture) const {
    return picture != 0 &&
           (picture == pictures || (!changes.empty() && picture + 1 >= changes.front().first));
  }

  // The newest picture at the stream size with the pointer drawn in, and where it differs
  // from the frame delivered before it. Called with the lock held.
  std::shared_ptr<const platform::Frame> compose() {
    if (resized) {
      for (auto& p : pool) p.picture = 0;
      changes.clear();
      delivered = 0;
      if (!scaler || scaler->sourceWidth() != sourceWidth ||
          scaler->sourceHeight() != sourceHeight) {
        scaler = std::make_unique<AreaScaler>(sourceWidth, sourceHeight, width, height);
      }
      resized = false;
    }
    Pooled& p = spare();
    platform::Frame& frame = *p.frame;
    const int stride = sourceWidth * 4;
    if (knownSince(p.picture)) {
      // Only what changed since this frame was made, and its old pointer, are stale.
      auto refresh = [&](const FrameArea& area) {
        if (!area.empty()) scaler->scale(source.data(), stride, frame.pixels.data(), area);
      };
      refresh(p.cursor);
      for (const auto& [picture, area] : changes) {
        if (picture > p.picture) refresh(toFrame(area));
      }
    } else {
      scaler->scale(source.data(), stride, frame.pixels.data());
    }
    p.picture = pictures;
    p.cursor = {};
    frame.pointer.reset();
    frame.pointerAt.reset();
    std::optional<FramePoint> at;
    if (cursorAt) {
      at = FramePoint{static_cast<int>(static_cast<std::int64_t>(cursorAt->x) * width /
                                       std::max(sourceWidth, 1)),
                      static_cast<int>(static_cast<std::int64_t>(cursorAt->y) * height /
                                       std::max(sourceHeight, 1))};
    }
    if (pointerOut) {
      if (!apart || apart->serial != shapes) apart = apartShape(cursor, shapes);
      frame.pointer = apart;
      if (at && at->x >= 0 && at->y >= 0 && at->x < width && at->y < height) frame.pointerAt = at;
    } else if (at && !cursor.argb.empty()) {
      p.cursor = drawCursor(cursor, at->x, at->y, frame);
    }
    if (knownSince(delivered)) {
      // A pointer that stayed where it was changes nothing; left in, it would stretch a small
      // change's box to wherever the pointer rests.
      const bool cursorMoved = p.cursor != deliveredCursor || shapes != deliveredShape;
      FrameArea changed = cursorMoved ? deliveredCursor.join(p.cursor) : FrameArea{};
      for (const auto& [picture, area] : changes) {
        if (picture > delivered) changed = changed.join(toFrame(area));
      }
      frame.changed = changed.clip({width, height});
    } else {
      frame.changed.reset();
    }
    delivered = pictures;
    deliveredCursor = p.cursor;
    deliveredShape = shapes;
    deliveredMove = moves;
    return p.frame;
  }

  bool due() const {
    if (source.empty()) return false;
    return pictures != delivered || delivered == 0 || shapes != deliveredShape ||
           moves != deliveredMove;
  }
};

FrameFeed::FrameFeed(int width, int height, std::function<void(const platform::Sample&)> deliver)
    : state_(std::make_unique<State>()) {
  state_->width = std::max(1, width);
  state_->height = std::max(1, height);
  state_->deliver = std::move(deliver);
  thread_ = std::thread([this] { run(); });
}

FrameFeed::~FrameFeed() { stop(); }

void FrameFeed::picture(const std::uint8_t* pixels, int stride, int width, int height) {
  if (!pixels || width <= 0 || height <= 0 || stride < width * 4 ||
      std::int64_t{width} * height > kMostPixels) {
    return;
  }
  std::lock_guard guard(state_->lock);
  if (state_->ended || state_->stopping) return;
  const FrameArea changed = state_->take(pixels, stride, width, height);
  if (changed.empty() && !state_->resized) return;
  state_->changes.emplace_back(++state_->pictures, changed);
  if (state_->changes.size() > 8) state_->changes.pop_front();
  state_->wake.notify_one();
}

void FrameFeed::cursorShape(CursorShape shape) {
  if (shape.width <= 0 || shape.height <= 0 || shape.width > 1024 || shape.height > 1024 ||
      shape.argb.size() < static_cast<std::size_t>(shape.width) * shape.height) {
    return;
  }
  std::lock_guard guard(state_->lock);
  state_->cursor = std::move(shape);
  ++state_->shapes;
  state_->wake.notify_one();
}

void FrameFeed::cursorPosition(std::optional<platform::Point> at) {
  std::lock_guard guard(state_->lock);
  if (at == state_->cursorAt) return;
  state_->cursorAt = at;
  ++state_->moves;
  state_->wake.notify_one();
}

bool FrameFeed::leavePointerOut(bool out) {
  std::lock_guard guard(state_->lock);
  const bool apart = out && state_->shapes > 0;
  if (apart != state_->pointerOut) {
    state_->pointerOut = apart;
    ++state_->moves;  // the next frame shows the change
    state_->wake.notify_one();
  }
  return apart;
}

void FrameFeed::end() {
  std::lock_guard guard(state_->lock);
  state_->ended = true;
  state_->wake.notify_one();
}

void FrameFeed::stop() noexcept {
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
    state_->wake.notify_one();
  }
  if (!thread_.joinable()) return;
  // Stopped from a delivery: the thread returns by itself once the delivery does.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void FrameFeed::run() {
  State& s = *state_;
  std::unique_lock guard(s.lock);
  auto last = Clock::now() - kFrameInterval;
  for (;;) {
    s.wake.wait(guard, [&] { return s.stopping || s.ended || s.due(); });
    if (s.stopping) return;
    if (s.ended) {
      platform::Sample sample;
      sample.status = platform::FrameStatus::stopped;
      guard.unlock();
      s.deliver(sample);
      return;
    }
    // At most 15 frames a second: what arrives meanwhile joins the next frame.
    if (Clock::now() - last < kFrameInterval) {
      s.wake.wait_until(guard, last + kFrameInterval, [&] { return s.stopping || s.ended; });
      continue;
    }
    platform::Sample sample;
    sample.status = platform::FrameStatus::complete;
    sample.image = s.compose();
    last = Clock::now();
    guard.unlock();
    s.deliver(sample);
    guard.lock();
  }
}

}  // namespace wayland
