#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "NullInputPlatform.hpp"
#include "app/AppPlatform.hpp"
#include "platform/DisplayModes.hpp"
#include "platform/InputPlatform.hpp"
#include "platform/ScreenPlatform.hpp"
#include "unattended/InstalledAgentConfig.hpp"

// Fakes for the interactive application's flow: the desktop, the administrator-run actions,
// and a screen platform with one display. The desktop fake is called on the model's strand
// (the test's thread); the elevation fake on the model's blocking thread, so it locks.

// A desktop that answers as the test sets it and records what it was asked to do.
class FakeAppPlatform : public AppPlatform {
 public:
  bool screenCaptureAllowed() override { return captureAllowed; }
  void requestScreenCapture() override { ++captureRequests; }
  bool accessibilityTrusted(bool prompt) override {
    ++(prompt ? accessibilityPrompts : accessibilityChecks);
    return trusted;
  }
  void activateWithAttention() override { ++activations; }
  void minimizeWindow() override { minimized = true; }
  void restoreWindow() override {
    minimized = false;
    ++restores;
  }
  void reopen() override { ++reopens; }
  void quit() override { ++quits; }
  std::shared_ptr<void> keepAwake(const std::string& reason) override {
    awakeReason = reason;
    auto handle = std::make_shared<int>(0);
    awake_ = handle;
    return handle;
  }
  std::string computerName() override {
    ++nameLookups;
    return name;
  }
  void openSettings(const std::string& pane) override { panes.push_back(pane); }
  int alert(const std::string& message, const std::string& informative,
            const std::vector<std::string>& buttons) override {
    alerts.push_back({message, informative, buttons});
    return alertChoice;
  }
  std::shared_ptr<void> showSharingBar(const std::string& who,
                                       std::function<void()> stop) override {
    barWho = who;
    barStop = std::move(stop);
    auto handle = std::make_shared<int>(0);
    bar_ = handle;
    return handle;
  }

  // Whether the model still holds the activity and the bar.
  bool keptAwake() const { return !awake_.expired(); }
  bool barShown() const { return !bar_.expired(); }

  struct Alert {
    std::string message, informative;
    std::vector<std::string> buttons;
    friend bool operator==(const Alert&, const Alert&) = default;
  };

  bool captureAllowed = true;
  bool trusted = false;
  std::string name = "Test Mac";
  int alertChoice = 0;

  int captureRequests = 0, accessibilityPrompts = 0, accessibilityChecks = 0, activations = 0;
  int restores = 0, reopens = 0, quits = 0, nameLookups = 0;
  bool minimized = false;
  std::string awakeReason, barWho;
  std::function<void()> barStop;
  std::vector<std::string> panes;
  std::vector<Alert> alerts;

 private:
  std::weak_ptr<void> awake_, bar_;
};

// The administrator-run actions with set outcomes. A held fake keeps each call waiting, as a
// password prompt on screen would, until `release`. While `promptUp`, a cancelled install ends
// at once as a taken-back prompt does; otherwise it stands for a root installer already
// running, which a cancel cannot stop.
class FakeElevation : public Elevation {
 public:
  std::optional<std::string> installElevated(const InstalledAgentConfig& config,
                                             std::stop_token cancel) override {
    // Made before the lock is taken, and so ended after it is given up: the callback takes it.
    std::stop_callback wake(cancel, [this] {
      { std::lock_guard woken(mutex_); }
      released_.notify_all();
    });
    std::unique_lock lock(mutex_);
    installs.push_back(config);
    released_.wait(lock, [&] { return !held_ || (promptUp && cancel.stop_requested()); });
    if (promptUp && cancel.stop_requested()) {
      ++takenBack;
      return "The administrator password prompt was cancelled, so nothing was installed.";
    }
    return installResult;
  }
  std::optional<std::string> updateElevated() override {
    std::unique_lock lock(mutex_);
    ++updates;
    return finish(lock, updateResult);
  }
  std::optional<std::string> uninstallElevated() override {
    std::unique_lock lock(mutex_);
    ++removals;
    return finish(lock, removeResult);
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  // How many calls there were so far, of any kind.
  int calls() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(installs.size()) + updates + removals;
  }

  // Set before the model calls; read after it has finished.
  std::optional<std::string> installResult, updateResult, removeResult;
  bool promptUp = false;
  std::vector<InstalledAgentConfig> installs;
  int updates = 0, removals = 0;
  int takenBack = 0;  // installs that a cancel ended while their prompt was up

 private:
  std::optional<std::string> finish(std::unique_lock<std::mutex>& lock,
                                    const std::optional<std::string>& result) {
    released_.wait(lock, [this] { return !held_; });
    return result;
  }

  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

// One display whose stream delivers a grey frame of the stream size as soon as it starts.
// `failure` makes listing the displays fail with that capture error code; an empty `list`
// means no display at all.
class OneDisplayScreen : public platform::ScreenPlatform {
 public:
  class Stream : public platform::CaptureStream {
   public:
    Stream(int width, int height, std::function<void(const platform::Sample&)> deliver)
        : width_(width), height_(height), deliver_(std::move(deliver)) {}
    void start() override {
      auto frame = std::make_shared<platform::Frame>();
      frame->width = width_;
      frame->height = height_;
      frame->bytesPerRow = width_ * 4;
      frame->pixels.assign(static_cast<std::size_t>(width_) * height_ * 4, 0x80);
      deliver_({platform::FrameStatus::complete, frame, true});
    }
    void stop() noexcept override {}

   private:
    int width_, height_;
    std::function<void(const platform::Sample&)> deliver_;
  };

  std::vector<platform::Display> displays() override {
    if (failure) throw platform::CaptureError(*failure, "The capture was refused.");
    return list;
  }
  std::uint32_t mainDisplayId() override { return 1; }
  bool displayAsleep(std::uint32_t) override { return false; }
  bool screenAccessGranted() override { return accessGranted; }
  bool accessibilityTrusted() override { return false; }
  std::unique_ptr<platform::WakeAssertion> wakeDisplay(const std::string&, int& result) override {
    result = 0;
    return std::make_unique<platform::WakeAssertion>();
  }
  std::unique_ptr<platform::CaptureStream> openStream(
      const platform::Display&, int width, int height,
      std::function<void(const platform::Sample&)> deliver) override {
    ++streams;
    {
      std::lock_guard guard(lock);
      latestDeliver = deliver;
    }
    return std::make_unique<Stream>(width, height, std::move(deliver));
  }

  // The desktop's own stop control, as a Wayland desktop reports it through the stream.
  void desktopStopsSharing() {
    std::function<void(const platform::Sample&)> deliver;
    {
      std::lock_guard guard(lock);
      deliver = latestDeliver;
    }
    if (deliver) deliver({platform::FrameStatus::stopped, nullptr, true});
  }

  std::vector<platform::Display> list = {{1, 64, 48, {0, 0}}};
  std::optional<int> failure;
  bool accessGranted = true;
  std::atomic<int> streams{0};
  std::mutex lock;
  std::function<void(const platform::Sample&)> latestDeliver;
};

// A display without modes to switch.
class NoDisplayModes : public platform::DisplayModes {
 public:
  std::optional<platform::DisplayMode> current(std::uint32_t) override { return std::nullopt; }
  std::vector<platform::DisplayMode> all(std::uint32_t) override { return {}; }
  int set(std::uint32_t, const platform::DisplayMode&) override { return -1; }
};
