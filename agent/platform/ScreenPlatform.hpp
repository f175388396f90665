#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/InputPlatform.hpp"
#include "rfb/ScreenSource.hpp"

// The platform's screen facilities as the shared screen uses them: the displays, a capture
// stream of one display at a given size in 32-bit BGRA with the cursor drawn in (at most 15
// frames a second), waking the display, and the permission checks. On Linux: XRandR monitors,
// XShm capture driven by XDamage. Tests use a scripted fake.
namespace platform {

struct Display {
  std::uint32_t id = 0;
  int width = 0;  // points
  int height = 0;
  Point origin;
};

// One captured image, shared between the stream and whoever copies it out.
struct Frame {
  int width = 0;
  int height = 0;
  int bytesPerRow = 0;
  bool bgra = true;
  std::vector<std::uint8_t> pixels;
  // Where this frame may differ from the one the stream delivered before it; none when the
  // stream can't tell (the first frame, or after anything it did not follow).
  std::optional<FrameArea> changed;
  // Set when the stream leaves the pointer out (CaptureStream::leavePointerOut): its shape and
  // where its hot spot is in frame pixels (none: hidden or off the frame).
  std::shared_ptr<const PointerShape> pointer;
  std::optional<FramePoint> pointerAt;
};

// The status a stream gives each sample, with the platform's numbers (which the log shows).
enum class FrameStatus : int {
  complete = 0,  // a new picture
  idle = 1,      // nothing changed since the last one
  blank = 2,
  suspended = 3,
  started = 4,  // the first picture of the stream
  stopped = 5,
};

// What a stream delivers: a frame status (none when unknown), the image if any, and whether
// its data is ready.
struct Sample {
  std::optional<FrameStatus> status;
  std::shared_ptr<const Frame> image;
  bool dataReady = true;
  // No image: the screen changed, and the stream's FrameReader reads it when asked.
  bool readable = false;
};

// What one FrameReader::read took: the area of the frame it read, and its pixels.
struct ReadFrame {
  FrameArea changed;
  FrameView pixels;  // holds `changed`
};

// The screen read on demand, by a stream that does not deliver frames: a session that reads
// only what changed, when it is about to send it, keeps no copy of a whole frame but its
// viewer's. Used from one thread at a time (the session's send task).
class FrameReader {
 public:
  virtual ~FrameReader() = default;
  // Whether reads are the way to get frames; false once the stream went back to delivering
  // them, for good.
  virtual bool active() const = 0;
  // Reads the frame where it changed since the last read (everything when `all`), with the
  // pointer drawn in unless it is left out. The pixels stay as they are until the next read or
  // `release`. None when the screen could not be read; what changed is then read next time.
  virtual std::optional<ReadFrame> read(bool all) = 0;
  // Lets go of the memory reads use; the next read makes it again.
  virtual void release() = 0;
  // The pointer, when it is left out: as for Frame::pointer and Frame::pointerAt.
  virtual std::shared_ptr<const PointerShape> pointerShape() const = 0;
  virtual std::optional<FramePoint> pointerPosition() const = 0;
};

// The platform's capture error codes that the screen code tells apart. Any other code is
// passed on as it is.
inline constexpr int kCaptureDeclined = -3801;       // the person declined screen recording
inline constexpr int kCaptureFailedToStart = -3802;  // the stream could not start
inline constexpr int kCaptureNoDisplayList = -3814;  // the displays could not be listed
inline constexpr int kCaptureNoSource = -3815;       // the display to capture is not there

// A capture failure with the platform's code (for example kCaptureFailedToStart).
struct CaptureError : std::runtime_error {
  CaptureError(int errorCode, const std::string& what)
      : std::runtime_error(what), code(errorCode) {}
  int code;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual void start() = 0;  // throws CaptureError
  virtual void stop() noexcept = 0;
  // Asks for frames without the pointer drawn in, which then carry it apart (true), or with it
  // (false); a change makes a frame at once. False when the stream can't leave it out and keeps
  // drawing it. Any thread.
  virtual bool leavePointerOut(bool out) {
    (void)out;
    return false;
  }
  // The stream's reader, for a stream that delivers `readable` samples instead of frames.
  virtual FrameReader* reader() { return nullptr; }
};

// Keeps the display awake while it lives.
class WakeAssertion {
 public:
  virtual ~WakeAssertion() = default;
};

class ScreenPlatform {
 public:
  virtual ~ScreenPlatform() = default;
  // The displays that can be captured; throws CaptureError.
  virtual std::vector<Display> displays() = 0;
  virtual std::uint32_t mainDisplayId() = 0;
  virtual bool displayAsleep(std::uint32_t display) = 0;
  virtual bool screenAccessGranted() = 0;
  virtual bool accessibilityTrusted() = 0;
  // Declares user activity so the display wakes; the result code goes into the log line.
  virtual std::unique_ptr<WakeAssertion> wakeDisplay(const std::string& name, int& result) = 0;
  // A stream of `display` at width × height; `deliver` is called on the stream's own thread.
  virtual std::unique_ptr<CaptureStream> openStream(const Display& display, int width, int height,
                                                    std::function<void(const Sample&)> deliver) = 0;
};

}  // namespace platform
