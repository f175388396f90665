/*
 * Captures one display for a session and hands out its frames by number, as a copy or as a loan.
 * The start coroutine picks the display, may change its mode and opens a stream, whose samples
 * then come in through one callback. That callback keeps the newest frame, numbers it and
 * remembers what it changed, so that a caller naming the frame it holds gets just the area that
 * differs. A stream with an active reader sends no pixels that way: its samples only move the
 * number on, and the pixels are read when asked for. One mutex joins the two sides, and a
 * generation number, raised at each start and stop, shuts out samples of earlier streams.
 */
#include "screen/MacScreen.hpp"

#include <unistd.h>

#include <cstring>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/Errors.hpp"
#include "base/Timers.hpp"
#include "platform/UserTexts.hpp"

namespace asio = boost::asio;

namespace {

constexpr const char* kNoDisplay = texts::noDisplay.data();
constexpr const char* kNoFrame = texts::noFrame.data();

// How many frames' changes are kept: enough for the two frames a session's buffers hold to be
// among them at the usual pace of updates.
constexpr std::size_t kRememberedChanges = 32;

std::string sizeText(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// The capture errors with which the platform turns down a display whose mode was just
// changed; the session then falls back to the previous mode.
bool rejectsResizedDisplay(int code) {
  return code == platform::kCaptureNoDisplayList || code == platform::kCaptureNoSource ||
         code == platform::kCaptureFailedToStart;
}

// A frame of unknown status counts; of the known ones only complete and started frames do.
bool usableStatus(const std::optional<platform::FrameStatus>& status) {
  return !status || *status == platform::FrameStatus::complete ||
         *status == platform::FrameStatus::started;
}

}  // namespace

MacScreen::MacScreen(platform::ScreenPlatform& screen, platform::InputPlatform& input,
                     platform::DisplayModes& modes, platform::LogLine log, Timing timing)
    : screen_(screen), modes_(modes), input_(input), log_(std::move(log)), timing_(timing) {}

// A stop after an earlier one is harmless: it finds no stream and no display mode to restore.
MacScreen::~MacScreen() { stop(); }

// Looks up to five times, sleeping between looks, so with the default 400 ms it gives up after
// about 1.6 seconds and returns nothing. The main display is preferred; when its id isn't in the
// list, the first one is taken.
asio::awaitable<std::optional<platform::Display>> MacScreen::availableDisplay() {
  for (int attempt = 1;; ++attempt) {
    // The look-up is a plain call that cancellation can't interrupt, so the state is checked by
    // hand on both sides of it.
    if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
    const auto displays = screen_.displays();
    if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
    if (!displays.empty()) {
      const auto main = screen_.mainDisplayId();
      for (const auto& d : displays) {
        if (d.id == main) co_return d;
      }
      co_return displays.front();
    }
    if (attempt == 5) co_return std::nullopt;
    co_await async::sleepFor(timing_.displayRetry);
  }
}

// Tries the capture at the viewer's mode first, when one could be applied, and then once more at
// the previous mode. An exception leaves the stream and the mode as they are at that point; `stop`
// puts them back.
asio::awaitable<void> MacScreen::start(std::optional<int> maxHeight,
                                       std::optional<AgentDisplay::Viewport> viewport,
                                       bool wakeDisplay) {
  if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
  std::unique_ptr<platform::WakeAssertion> assertion;  // released on every way out
  const auto main = screen_.mainDisplayId();
  if (wakeDisplay && main != 0 && screen_.displayAsleep(main) && screen_.screenAccessGranted()) {
    int result = 0;
    assertion = screen_.wakeDisplay("Quillmarch screen session", result);
    log_("Screen capture requested display wake (result " + std::to_string(result) + ").");
  }

  auto display = co_await availableDisplay();
  if (!display) throw ShareError(kNoDisplay);

  if (viewport) displayMode_ = DisplayModeLease::apply(modes_, display->id, *viewport, log_);
  if (displayMode_) {
    std::optional<int> rejected;  // the code of a capture error that turned the mode down
    bool produced = false;
    try {
      // Looked up again because `display` still holds the size from before the mode change.
      // Finding none counts as no frame and leads to the retry.
      if (auto resized = co_await availableDisplay()) {
        produced = co_await startCapture(*resized, maxHeight);
      }
    } catch (const platform::CaptureError& e) {
      if (!rejectsResizedDisplay(e.code)) throw;
      // Only noted here: a coroutine can't use co_await inside a catch handler, so the
      // cancellation check has to wait until after it.
      rejected = e.code;
    }
    if (produced) co_return;
    if (rejected) {
      if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
      log_("Auto resolution: ScreenCaptureKit rejected the resized display (" +
           std::to_string(*rejected) + ").");
    }
    log_("Auto resolution: capture did not produce a frame. Retrying at the previous resolution.");
    // Must come before the look-up, which should see the restored mode. It also clears the first
    // attempt's frame state, which would otherwise end the next wait for a first frame at once.
    stop();
    display = co_await availableDisplay();
    if (!display) throw ShareError(kNoDisplay);
  }
  if (!co_await startCapture(*display, maxHeight)) throw ShareError(kNoFrame);
}

// Returns false when no frame came in time. The stream is still open then, and closing it is left
// to `stop`.
asio::awaitable<bool> MacScreen::startCapture(const platform::Display& display,
                                              std::optional<int> maxHeight) {
  displayWidth_ = display.width;
  displayHeight_ = display.height;
  const auto streamSize = AgentDisplay::size(display.width, display.height, maxHeight);
  width_ = streamSize.width;
  height_ = streamSize.height;
  origin_ = display.origin;
  input_.setGeometry({width_, height_, displayWidth_, displayHeight_, origin_});
  log_(texts::captureStarted(std::to_string(::getuid()), sizeText(displayWidth_, displayHeight_),
                             sizeText(width_, height_), screen_.accessibilityTrusted()));

  std::uint64_t generation;
  {
    std::lock_guard guard(lock_);
    generation = ++generation_;
    changes_.clear();
    // Makes the first frame of the new stream count as wholly changed, whatever change it reports,
    // since nobody holds the frame before it.
    chainBroken_ = true;
  }
  auto stream =
      screen_.openStream(display, width_, height_,
                         [this, generation](const platform::Sample& s) { deliver(generation, s); });
  // `stream_` has to be set before the stream starts, because `deliver` drops samples while it is
  // null. The start itself runs outside the lock: a sample delivered from within it would
  // otherwise wait for a mutex this thread already holds.
  platform::CaptureStream* started = stream.get();
  {
    std::lock_guard guard(lock_);
    stream_ = std::move(stream);
    if (pointerOut_) stream_->leavePointerOut(true);
  }
  started->start();

  // The look comes before the deadline check, so a frame that lands during the last sleep still
  // counts.
  const auto deadline = std::chrono::steady_clock::now() + timing_.firstFrame;
  for (;;) {
    if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
    {
      std::lock_guard guard(lock_);
      if ((latest_ && !latest_->pixels.empty()) || readable_) {
        log_("Screen capture first frame ready at " + sizeText(width_, height_) + ".");
        co_return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    co_await async::sleepFor(timing_.framePoll);
  }
  // An empty outer value means no sample came at all; an empty inner one means the sample carried
  // no status.
  std::optional<std::pair<std::optional<platform::FrameStatus>, std::string>> last;
  {
    std::lock_guard guard(lock_);
    last = lastSample_;
  }
  log_("Screen capture timed out waiting for " + sizeText(width_, height_) +
       " (last sample: " + (last ? last->second : std::string("none")) + ", status " +
       (last && last->first ? std::to_string(static_cast<int>(*last->first))
                            : std::string("unknown")) +
       ", display asleep " + (screen_.displayAsleep(display.id) ? "true" : "false") + ").");
  co_return false;
}

// Takes each sample under `lock_`. If the first stream has generation 1, `stop` makes it 2 and the
// next start 3, so a late sample carrying 1 is dropped. Both callbacks run with the lock held, and
// the mutex isn't recursive: they must not call a method here that takes it, `stop` included.
void MacScreen::deliver(std::uint64_t generation, const platform::Sample& sample) {
  std::lock_guard guard(lock_);
  if (!stream_ || generation != generation_) return;  // a stream that is no longer ours
  if (sample.status == platform::FrameStatus::stopped && latest_) {
    if (auto ended = std::exchange(desktopEnded_, nullptr)) ended();
    return;
  }
  if (!latest_) {
    lastSample_ = std::make_pair(sample.status,
                                 sample.image ? sizeText(sample.image->width, sample.image->height)
                                              : std::string("no image"));
  }
  // The stream only tells that there is something to read. The entry has no area, so
  // `changedSince` answers with the whole frame for any span that includes it.
  if (sample.readable && !sample.image) {
    readable_ = true;
    const auto number = frameNumber_.fetch_add(1, std::memory_order_release) + 1;
    changes_.emplace_back(number, std::nullopt);
    if (changes_.size() > kRememberedChanges) changes_.pop_front();
    if (watcher_) watcher_();
    return;
  }
  const auto& image = sample.image;
  // The copy and the loan rely on these checks and don't repeat the one on the buffer's length.
  // Rows may be padded: a frame 1000 pixels wide needs 4000 bytes a row, and 4096 is fine.
  if (usableStatus(sample.status) && image && sample.dataReady && image->bgra &&
      image->width == width_ && image->height == height_ && image->bytesPerRow >= width_ * 4 &&
      image->pixels.size() >= static_cast<std::size_t>(image->bytesPerRow) * image->height) {
    latest_ = image;
    const auto number = frameNumber_.fetch_add(1, std::memory_order_release) + 1;
    // A change reported against a frame passed over here is not a change since ours.
    changes_.emplace_back(number, chainBroken_ ? std::nullopt : image->changed);
    if (changes_.size() > kRememberedChanges) changes_.pop_front();
    chainBroken_ = false;
    if (watcher_) watcher_();
  } else if (image) {
    // The next frame reports its change against this one, which nobody got. Its area alone would
    // miss what changed here, so it will be entered as unknown.
    chainBroken_ = true;
  }
}

// Joins the changes of the frames after `held`. With 10 held and 13 the newest, entries 11 to 13
// are needed; if the oldest remembered is 12, 11 is lost and the answer is `whole`. After `stop`
// the list is empty, which gives `whole` too.
FrameArea MacScreen::changedSince(std::uint64_t held, FrameArea whole) const {
  const auto number = frameNumber_.load(std::memory_order_relaxed);
  if (held == number) return {};
  // Every frame after `held` up to the newest must be remembered, each with its change.
  if (held > number || changes_.empty() || changes_.back().first != number ||
      changes_.front().first > held + 1) {
    return whole;
  }
  FrameArea area;
  for (const auto& [n, changed] : changes_) {
    if (n <= held) continue;
    if (!changed) return whole;
    // Clipped to the frame because `captureChanges` uses the area as its copy bounds.
    area = area.join(changed->clip({whole.width, whole.height}));
  }
  return area;
}

void MacScreen::onDesktopEnded(std::function<void()> ended) {
  std::lock_guard guard(lock_);
  desktopEnded_ = std::move(ended);
}

// The function is called with `lock_` held, so it should only signal. An empty one ends the
// watching.
bool MacScreen::watchFrames(std::function<void()> wake) {
  // Under the lock that `deliver` calls it under: once this returns, the old one is done.
  std::lock_guard guard(lock_);
  watcher_ = std::move(wake);
  return true;
}

// The wish is kept even when this returns false for want of a stream; `startCapture` passes it on
// to the next one.
bool MacScreen::leavePointerOut(bool out) {
  std::lock_guard guard(lock_);
  pointerOut_ = out;
  return stream_ && stream_->leavePointerOut(out);
}

std::shared_ptr<const PointerShape> MacScreen::pointerShape() const {
  std::lock_guard guard(lock_);
  if (platform::FrameReader* reader = activeReader()) return reader->pointerShape();
  return latest_ ? latest_->pointer : nullptr;
}

// A frame without a pointer shape gives no position either.
std::optional<FramePoint> MacScreen::pointerPosition() const {
  std::lock_guard guard(lock_);
  if (platform::FrameReader* reader = activeReader()) return reader->pointerPosition();
  if (!latest_ || !latest_->pointer) return std::nullopt;
  return latest_->pointerAt;
}

bool MacScreen::capture(std::span<std::uint8_t> into, int width, int height) {
  return captureChanges(into, width, height, std::nullopt).has_value();
}

// Writes rows of exactly `width` * 4 bytes. Only the returned area is written, so with `held`
// given, `into` must still contain that frame. With an active reader `held` is ignored and the
// whole frame is read.
std::optional<CapturedFrame> MacScreen::captureChanges(std::span<std::uint8_t> into, int width,
                                                       int height,
                                                       std::optional<std::uint64_t> held) {
  // Decided in a scope of its own because `lendChanges` takes the same lock.
  bool reading;
  {
    std::lock_guard guard(lock_);
    reading = activeReader() != nullptr;
  }
  if (reading) {
    // A copy of the whole frame, read whole.
    if (into.size() < static_cast<std::size_t>(width) * height * 4) return std::nullopt;
    const auto lent = lendChanges(width, height, std::nullopt);
    // A part of the frame isn't enough here, as the rest of `into` would keep old pixels.
    if (!lent || lent->changed != FrameArea{0, 0, width, height}) return std::nullopt;
    for (int y = 0; y < height; ++y) {
      std::memcpy(into.data() + static_cast<std::size_t>(y) * width * 4, lent->pixels.at(0, y),
                  static_cast<std::size_t>(width) * 4);
    }
    return CapturedFrame{lent->number, lent->changed};
  }
  std::shared_ptr<const platform::Frame> frame;
  std::uint64_t number = 0;
  FrameArea area{0, 0, width, height};
  {
    // Frame, number and area are taken under one lock, so they belong together; `deliver` changes
    // them under the same one.
    std::lock_guard guard(lock_);
    frame = latest_;
    number = frameNumber_.load(std::memory_order_relaxed);
    if (held) area = changedSince(*held, area);
  }
  // The frame is shared: a newer one may replace `latest_` meanwhile without harm.
  if (!frame || frame->width != width || frame->height != height ||
      into.size() < static_cast<std::size_t>(width) * height * 4) {
    return std::nullopt;
  }
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  const std::size_t offset = static_cast<std::size_t>(area.x) * 4;
  const std::size_t bytes = static_cast<std::size_t>(area.width) * 4;
  for (int y = area.y; y < area.y + area.height; ++y) {
    // The two sides differ in row length. For an area at x 100, y 50 in a frame 1000 wide with
    // 4096-byte rows, the target starts at 50 * 4000 + 400 = 200400 and the source at 50 * 4096 +
    // 400 = 205200.
    std::memcpy(into.data() + y * row + offset,
                frame->pixels.data() + static_cast<std::size_t>(y) * frame->bytesPerRow + offset,
                bytes);
  }
  return CapturedFrame{number, area};
}

// Asked anew at each use, since a stream can have a reader that isn't active at the moment.
platform::FrameReader* MacScreen::activeReader() const {
  platform::FrameReader* reader = stream_ ? stream_->reader() : nullptr;
  return reader && reader->active() ? reader : nullptr;
}

bool MacScreen::lendsWholeFrames() const {
  std::lock_guard guard(lock_);
  return activeReader() == nullptr;
}

void MacScreen::rest() {
  std::lock_guard guard(lock_);
  if (stream_ && stream_->reader()) stream_->reader()->release();
}

// Each call ends the loan before it. A lent frame stays alive through `lent_`, so its view holds
// until the next call or `endLoan`, even if a newer frame replaces `latest_`.
std::optional<LentFrame> MacScreen::lendChanges(int width, int height,
                                                std::optional<std::uint64_t> held) {
  std::unique_lock guard(lock_);
  const FrameArea whole{0, 0, width, height};
  lent_.reset();
  if (platform::FrameReader* reader = activeReader()) {
    if (width != width_ || height != height_) return std::nullopt;
    // The number is taken before the read: a change the read misses moves it on afterwards.
    const auto number = frameNumber_.load(std::memory_order_relaxed);
    // After a read numbered 7, a caller holding 7 needs only what changed since; one holding 6 or
    // nothing gets everything.
    const bool all = !held || held != readNumber_;
    // The reader is the send task's alone; the stream's thread only tells it of changes.
    guard.unlock();
    // Reading outside the lock keeps `deliver` from waiting on it. The reader comes from
    // `stream_`, so `stop` must not run meanwhile.
    auto read = reader->read(all);
    guard.lock();
    // The changed area must lie both in the pixels the reader handed over and in the frame, or the
    // caller would read outside them.
    if (!read || !read->pixels.area.holds(read->changed) || !whole.holds(read->changed)) {
      return std::nullopt;
    }
    readNumber_ = number;
    return LentFrame{number, read->changed, read->pixels};
  }
  if (stream_ && stream_->reader()) stream_->reader()->release();  // it went back to frames
  if (!latest_ || latest_->width != width || latest_->height != height) return std::nullopt;
  lent_ = latest_;
  const auto number = frameNumber_.load(std::memory_order_relaxed);
  return LentFrame{
      number, held ? changedSince(*held, whole) : whole,
      FrameView{lent_->pixels.data(), static_cast<std::size_t>(lent_->bytesPerRow), whole}};
}

void MacScreen::endLoan() {
  std::lock_guard guard(lock_);
  lent_.reset();
}

// Rethrows the error to learn its type. A null error or one of another kind leaves the answer to
// the access check.
bool MacScreen::screenPermissionDenied(const std::exception_ptr& error,
                                       platform::ScreenPlatform& screen) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const platform::CaptureError& e) {
    if (e.code == platform::kCaptureDeclined) return true;
  } catch (...) {
  }
  return !screen.screenAccessGranted();
}

void MacScreen::openSettings(const std::string& anchor,
                             const std::function<void(const std::string&)>& openUrl) {
  // Only characters a URL's query may hold as they are; anything else makes no URL.
  constexpr std::string_view allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/?%";
  // One refused character, such as a space or "#", drops the whole request; "%" passes, so escapes
  // can be used.
  for (const char c : anchor) {
    if (allowed.find(c) == std::string_view::npos) return;
  }
  openUrl("x-apple.systempreferences:com.apple.preference.security?" + anchor);
}

// The stream is moved out under the lock but stopped outside it, so a sample waiting in `deliver`
// can get the lock, see the new generation and return. `lent_` is left alone, so a frame still on
// loan stays valid.
void MacScreen::stop() {
  std::unique_ptr<platform::CaptureStream> stream;
  {
    std::lock_guard guard(lock_);
    stream = std::move(stream_);
    ++generation_;
    latest_.reset();
    readable_ = false;
    readNumber_.reset();
    // Moves the number on so that a caller holding the last frame doesn't take its number as still
    // current.
    frameNumber_.fetch_add(1, std::memory_order_release);
    changes_.clear();
    chainBroken_ = true;
    lastSample_.reset();
  }
  if (stream) stream->stop();
  if (displayMode_) {
    displayMode_->restore(modes_);
    displayMode_.reset();
  }
}
