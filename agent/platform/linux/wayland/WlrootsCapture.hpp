#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/ScreenPlatform.hpp"
#include "platform/linux/wayland/FrameFeed.hpp"

// A capture stream of one wlroots output: a thread of its own with its own connection to the
// compositor copies the output, pointer drawn in, into a shared-memory buffer of the agent's
// (zwlr_screencopy_manager_v1), and hands each picture to a FrameFeed, which makes the
// stream's frames. Where the compositor can (version 2) a copy waits until something on the
// output changes, so a still screen costs nothing; copies are at most 15 a second. When the
// output or the compositor goes away, the feed ends the stream.
namespace wayland::wlr {

class Connection;

class WlrootsCapture : public platform::CaptureStream {
 public:
  // `output`: the output's global name (the display id).
  WlrootsCapture(std::uint32_t output, int width, int height,
                 std::function<void(const platform::Sample&)> deliver);
  ~WlrootsCapture() override;

  // Connects, finds the output and learns the buffer its copies need, in at most 2 s; throws
  // CaptureError (kCaptureNoSource when the output is gone, else kCaptureFailedToStart).
  void start() override;
  void stop() noexcept override;
  bool leavePointerOut(bool out) override { return feed_.leavePointerOut(out); }

  struct Copier;  // the capture thread's connection, buffer and frame

 private:
  void run();

  std::uint32_t output_;
  FrameFeed feed_;
  std::unique_ptr<Copier> copier_;
  int wake_[2] = {-1, -1};  // ends the thread's waits at once
  std::thread thread_;
};

}  // namespace wayland::wlr
