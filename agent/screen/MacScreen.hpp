#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "display/AgentDisplay.hpp"
#include "platform/DisplayModes.hpp"
#include "platform/Log.hpp"
#include "platform/ScreenPlatform.hpp"
#include "rfb/ScreenSource.hpp"
#include "screen/DisplayModeLease.hpp"
#include "screen/MacInput.hpp"

// The waits of starting a capture: between display look-ups, for the first frame, and
// between looks for it.
struct MacScreenTiming {
  std::chrono::milliseconds displayRetry{400};
  std::chrono::milliseconds firstFrame{4000};
  std::chrono::milliseconds framePoll{100};
};

// The computer's end of one session: captures the main display and serves its frames to the
// RFB server (ScreenSource), and injects the viewer's input (InputSink, through MacInput).
// Made fresh for each session: `start`, serve, `releaseEverything`, `stop`. `start` and
// `stop` run on the session's task; frames arrive on the stream's thread and only the newest
// is kept, under `lock_`. What it does on the way goes to `log`, from the session's task.
class MacScreen : public ScreenSource, public InputSink {
 public:
  using Timing = MacScreenTiming;

  MacScreen(platform::ScreenPlatform& screen, platform::InputPlatform& input,
            platform::DisplayModes& modes, platform::LogLine log, Timing timing = {});
  ~MacScreen() override;

  // Chooses the display, optionally wakes it and fits its mode to the viewer, starts the
  // capture and waits for the first frame. Throws ShareError, a platform CaptureError, or
  // Cancelled.
  boost::asio::awaitable<void> start(std::optional<int> maxHeight,
                                     std::optional<AgentDisplay::Viewport> viewport,
                                     bool wakeDisplay);

  // Stops the capture and restores the display mode. Never fails.
  void stop();

  // Has `ended` called once, from the stream's thread, when the desktop itself stops the
  // sharing after the capture started (its own stop control on Wayland, the portal session
  // closed): the session then ends as when the person stops it on the sharing bar.
  void onDesktopEnded(std::function<void()> ended);

  // Whether a failed start came from missing screen-recording permission: the platform's
  // "declined" capture error (kCaptureDeclined), or no access at all right now. Callers pick
  // their refusal text with it.
  static bool screenPermissionDenied(const std::exception_ptr& error,
                                     platform::ScreenPlatform& screen);

  // Opens the system settings' security pane at `anchor` through `openUrl` (the desktop's
  // URL opener); nothing happens when the anchor would not make a URL.
  static void openSettings(const std::string& anchor,
                           const std::function<void(const std::string&)>& openUrl);

  FrameSize size() const override { return {width_, height_}; }
  bool capture(std::span<std::uint8_t> into, int width, int height) override;
  // Copies only what the stream reported changed since frame `held`, while the frames since
  // then are all remembered and each said what changed.
  bool watchFrames(std::function<void()> wake) override;
  std::optional<CapturedFrame> captureChanges(std::span<std::uint8_t> into, int width, int height,
                                              std::optional<std::uint64_t> held) override;
  // Frames are shared and never written once delivered, so they are lent as they are. A
  // stream that reads the screen on demand lends what its reader read: only what changed.
  bool lends() const override { return true; }
  std::optional<LentFrame> lendChanges(int width, int height,
                                       std::optional<std::uint64_t> held) override;
  void endLoan() override;
  bool lendsWholeFrames() const override;
  void rest() override;
  std::optional<std::uint64_t> frameNumber() const override {
    return frameNumber_.load(std::memory_order_acquire);
  }
  // The pointer as the newest frame carries it, when the stream leaves it out.
  bool leavePointerOut(bool out) override;
  std::shared_ptr<const PointerShape> pointerShape() const override;
  std::optional<FramePoint> pointerPosition() const override;

  void pointer(int x, int y, std::uint8_t buttons) override { input_.pointer(x, y, buttons); }
  void key(std::uint32_t keysym, bool down) override { input_.key(keysym, down); }
  void clipboard(const std::string& text) override { input_.clipboard(text); }
  void releaseEverything() { input_.releaseEverything(); }

 private:
  boost::asio::awaitable<std::optional<platform::Display>> availableDisplay();
  boost::asio::awaitable<bool> startCapture(const platform::Display& display,
                                            std::optional<int> maxHeight);
  void deliver(std::uint64_t generation, const platform::Sample& sample);
  FrameArea changedSince(std::uint64_t held, FrameArea whole) const;  // under lock_
  platform::FrameReader* activeReader() const;                        // under lock_

  platform::ScreenPlatform& screen_;
  platform::DisplayModes& modes_;
  MacInput input_;
  platform::LogLine log_;
  Timing timing_;
  std::optional<DisplayModeLease> displayMode_;

  // Guards stream_, generation_, latest_, changes_, watcher_, chainBroken_, lastSample_,
  // pointerOut_.
  mutable std::mutex lock_;
  bool pointerOut_ = false;  // what the session asked of streams, this one and those to come
  std::unique_ptr<platform::CaptureStream> stream_;
  std::uint64_t generation_ = 0;  // which stream's samples count
  std::shared_ptr<const platform::Frame> latest_;
  std::shared_ptr<const platform::Frame> lent_;  // kept for the session's builder while it reads
  bool readable_ = false;  // the stream has told of a frame to read (its reader's)
  // The frame number before the reader's last read: a caller holding it holds what was read.
  std::optional<std::uint64_t> readNumber_;
  std::atomic<std::uint64_t> frameNumber_{0};  // counts changes of `latest_`
  // The numbers of the latest frames taken and what each changed since the one before it.
  std::deque<std::pair<std::uint64_t, std::optional<FrameArea>>> changes_;
  std::function<void()> watcher_;       // called under lock_ for each frame taken
  std::function<void()> desktopEnded_;  // called once, under lock_, when the desktop stops
  bool chainBroken_ = true;  // a frame of this stream was passed over since the last one taken
  std::optional<std::pair<std::optional<platform::FrameStatus>, std::string>> lastSample_;

  int width_ = 0, height_ = 0, displayWidth_ = 0, displayHeight_ = 0;
  platform::Point origin_;
};
