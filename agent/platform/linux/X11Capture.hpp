#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/ScreenPlatform.hpp"

// A capture stream of one X11 monitor, scaled to a fixed output size, in BGRA with the
// cursor drawn in. `start` opens its own connection and starts the capture thread, which
// sleeps in poll() until XDamage reports a change inside the monitor, the cursor moves or
// changes shape, or the monitor's geometry changes; then it grabs the monitor through XShm
// (XGetImage when shared memory is not available) and delivers a frame, at most 15 a
// second. While nothing changes, nothing is copied and nothing is delivered.
// When the output size is the monitor's own, nothing needs scaling, and the stream is read on
// demand instead: the thread only gathers what changed and delivers a `readable` sample when
// there is something new, and the session's reader (on a connection of its own) reads just
// that area when it is about to send it. It goes back to delivering frames for good when the
// monitor's size changes.
class X11CaptureStream : public platform::CaptureStream {
 public:
  X11CaptureStream(std::string display, platform::Display target, int width, int height,
                   std::function<void(const platform::Sample&)> deliver);
  ~X11CaptureStream() override;

  void start() override;  // throws CaptureError (kCaptureFailedToStart) when it can't start
  void stop() noexcept override;
  // The pointer then goes apart with each frame, read from XFIXES as for drawing it.
  bool leavePointerOut(bool out) override;
  platform::FrameReader* reader() override;

  struct Grabber;  // the capture thread's X resources
  struct Shared;   // what the capture thread tells the reader
  class Reader;

 private:
  void run(std::unique_ptr<Grabber> grabber);

  std::string display_;
  platform::Display target_;
  int width_, height_;
  std::function<void(const platform::Sample&)> deliver_;
  // A pipe that ends the thread's poll at once: a 0 byte stops the thread, a 1 byte asks for a
  // frame because the pointer is to be drawn in or left out.
  int wake_[2] = {-1, -1};
  std::atomic<bool> pointerOut_{false};
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Reader> reader_;
  std::thread thread_;
};
