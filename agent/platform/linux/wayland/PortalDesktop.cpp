/*
 * Presents a Wayland desktop as one display, with its picture, pointer and keys going through a
 * single portal session. The screen, input and mode objects share that session and one Geometry.
 * Listing the displays writes the size into the Geometry; pointer moves are scaled by it and the
 * mode calls report it, so the list has to be read before a mode exists. Starting a capture stream
 * starts the session, which may wait for a person's answer, then reads the PipeWire node it names
 * into a FrameFeed. Until a session runs, the size comes from the compositor's first usable output
 * and pointer moves are dropped.
 */
#include "platform/linux/wayland/PortalDesktop.hpp"

#include <wayland-client.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/linux/X11Input.hpp"
#include "platform/linux/wayland/FrameFeed.hpp"
#include "platform/linux/wayland/PipeWireStream.hpp"
#include "platform/linux/wayland/PortalGrant.hpp"
#include "platform/linux/wayland/PortalSession.hpp"

namespace wayland {

namespace {

// evdev's BTN_LEFT, BTN_RIGHT, BTN_MIDDLE.
constexpr int kButtonLeft = 0x110, kButtonRight = 0x111, kButtonMiddle = 0x112;
// The one display's id; the mode calls answer nothing for another id.
constexpr std::uint32_t kDisplayId = 1;

// The size of the compositor's first output in its logical pixels, from the core protocol's
// wl_output (mode and integer scale): what the screen is before a portal session tells.
std::optional<std::pair<int, int>> firstOutputSize() {
  struct Output {
    wl_output* output = nullptr;
    int width = 0, height = 0, scale = 1;
  };
  struct Found {
    // Growing the vector moves the pointers but not the Outputs they own, so the addresses stay
    // good.
    std::vector<std::unique_ptr<Output>> outputs;  // the listeners hold their addresses
  } found;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return std::nullopt;
  // Static because libwayland keeps a pointer to the table rather than a copy. Its four handlers
  // are geometry, mode, done and scale, which is all that wl_output sends up to version 2.
  static const wl_output_listener outputListener = {
      [](void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
         int32_t) {},
      [](void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
        auto* out = static_cast<Output*>(data);
        // A mode event may also describe a mode that is not in use, which must not overwrite the
        // size.
        if (flags & WL_OUTPUT_MODE_CURRENT) {
          out->width = width;
          out->height = height;
        }
      },
      [](void*, wl_output*) {},
      [](void* data, wl_output*, int32_t factor) {
        // Kept at 1 or more because the size is divided by it below.
        static_cast<Output*>(data)->scale = std::max(1, factor);
      },
  };
  static const wl_registry_listener registryListener = {
      [](void* data, wl_registry* registry, uint32_t name, const char* interface,
         uint32_t version) {
        if (std::string_view(interface) != wl_output_interface.name) return;
        auto* f = static_cast<Found*>(data);
        if (f->outputs.size() >= 16) return;
        // Binding at version 2 at most keeps out later events, for which the listener table has no
        // handler.
        auto* output = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 2u)));
        f->outputs.push_back(std::make_unique<Output>(Output{output}));
        wl_output_add_listener(output, &outputListener, f->outputs.back().get());
      },
      [](void*, wl_registry*, uint32_t) {},
  };
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registryListener, &found);
  // Two round trips are needed: the first brings the globals and binds the outputs, the second
  // brings the events of those outputs. After one alone, widths and heights could still be 0.
  wl_display_roundtrip(display);
  wl_display_roundtrip(display);
  std::optional<std::pair<int, int>> size;
  for (auto& out : found.outputs) {
    // The first output with a known mode wins: 3840x2160 at scale 2 gives 1920x1080. The loop
    // still runs on, to destroy the remaining outputs.
    if (!size && out->width > 0 && out->height > 0) {
      size = std::make_pair(out->width / out->scale, out->height / out->scale);
    }
    wl_output_destroy(out->output);
  }
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return size;
}

// What the screen side was told the display is, in points, which the input side maps to the
// portal stream's pixels (they differ where the compositor scales by a fraction).
struct Geometry {
  // Guards both numbers, so that a reader never pairs an old width with a new height. Both are 0
  // until the displays are first listed.
  std::mutex lock;
  int width = 0, height = 0;
};

// Where the running capture's feed is, for the portal session's end to reach it.
struct FeedSlot {
  // Held while `end` is called, so stop() can't free the feed in the middle of that call.
  std::mutex lock;
  FrameFeed* feed = nullptr;
};

class PortalStream : public platform::CaptureStream {
 public:
  PortalStream(PortalSession& session, int width, int height,
               std::function<void(const platform::Sample&)> deliver)
      : session_(session), width_(width), height_(height), deliver_(std::move(deliver)) {}
  ~PortalStream() override { stop(); }

  // If a step throws, what was already made stays in the members, and stop(), which the destructor
  // also calls, clears it away.
  void start() override {
    // The desktop's dialog, when no portal session is running yet: it waits for the person.
    const PortalSession::Stream source = session_.start();
    feed_ = std::make_unique<FrameFeed>(width_, height_, deliver_);
    slot_ = std::make_shared<FeedSlot>();
    slot_->feed = feed_.get();
    // The callback shares ownership of the slot and not of this stream, so it may run after the
    // stream is gone; it then finds a null feed.
    session_.onClosed([slot = slot_] {
      std::lock_guard guard(slot->lock);
      if (slot->feed) slot->feed->end();
    });
    // Checked after the callback is set, so a session that closed before then still ends the feed.
    // No PipeWire stream is made in that case, and start() returns normally.
    if (!session_.running()) {  // closed while we were getting ready
      feed_->end();
      return;
    }
    // The PipeWireStream takes over the descriptor and closes it.
    pipewire_ =
        std::make_unique<PipeWireStream>(session_.openPipeWireRemote(), source.node, *feed_);
    pipewire_->start();
  }

  bool leavePointerOut(bool out) override { return feed_ && feed_->leavePointerOut(out); }

  // The order matters. Clearing the slot cuts off the session's callback, then PipeWire's thread
  // is stopped because it calls into the feed, and only then can the feed be stopped and freed. A
  // second call finds null pointers and does nothing.
  void stop() noexcept override {
    if (slot_) {
      std::lock_guard guard(slot_->lock);
      slot_->feed = nullptr;
    }
    if (pipewire_) pipewire_->stop();
    if (feed_) feed_->stop();
    pipewire_.reset();
    feed_.reset();
  }

 private:
  PortalSession& session_;
  int width_, height_;
  std::function<void(const platform::Sample&)> deliver_;
  std::shared_ptr<FeedSlot> slot_;
  std::unique_ptr<FrameFeed> feed_;
  std::unique_ptr<PipeWireStream> pipewire_;
};

// No display switch to wake: the desktop wakes its screen when input arrives.
class NoWake : public platform::WakeAssertion {};

class PortalScreen : public platform::ScreenPlatform {
 public:
  PortalScreen(PortalSession& session, Geometry& geometry)
      : session_(session), geometry_(geometry) {}

  std::vector<platform::Display> displays() override {
    std::optional<std::pair<int, int>> size;
    // A running session's stream size is preferred, as it is exact where the integer output scale
    // is not.
    if (const auto running = session_.running()) {
      size = std::make_pair(running->width, running->height);
    } else {
      size = firstOutputSize();
    }
    if (!size) {
      throw platform::CaptureError(platform::kCaptureNoDisplayList,
                                   "The compositor lists no output.");
    }
    std::lock_guard guard(geometry_.lock);
    // Stores what the caller is being told, even if the stream's size differs later; moveTo makes
    // up the difference.
    geometry_.width = size->first;
    geometry_.height = size->second;
    return {platform::Display{kDisplayId, size->first, size->second, {}}};
  }
  std::uint32_t mainDisplayId() override { return kDisplayId; }
  bool displayAsleep(std::uint32_t) override { return false; }
  // The grant is the desktop's dialog at each start; its refusal comes as kCaptureDeclined.
  bool screenAccessGranted() override { return true; }
  bool accessibilityTrusted() override { return true; }
  std::unique_ptr<platform::WakeAssertion> wakeDisplay(const std::string&, int& result) override {
    result = 0;
    return std::make_unique<NoWake>();
  }
  std::unique_ptr<platform::CaptureStream> openStream(
      const platform::Display&, int width, int height,
      std::function<void(const platform::Sample&)> deliver) override {
    // The stream borrows the session, so it must be destroyed before the desktop. Nothing is asked
    // of the person until its start().
    return std::make_unique<PortalStream>(session_, width, height, std::move(deliver));
  }

 private:
  PortalSession& session_;
  Geometry& geometry_;
};

class PortalInput : public platform::InputPlatform {
 public:
  PortalInput(PortalSession& session, Geometry& geometry, const desktop::Options& options)
      : session_(session),
        geometry_(geometry),
        clipboard_(options.clipboard),
        doubleClick_(options.doubleClickInterval) {}

  void postMotion(platform::MouseEvent, platform::Point at, platform::MouseButton,
                  std::uint64_t) override {
    // The event type and button are not needed: in a drag, the button is still held from the
    // earlier postButton.
    moveTo(at);
  }
  // Any type that is not one of the three down events is sent as a release.
  void postButton(platform::MouseEvent type, platform::Point at, platform::MouseButton button, int,
                  std::uint64_t) override {
    using platform::MouseEvent;
    // Wayland clients count clicks themselves from the event times.
    const bool press = type == MouseEvent::leftDown || type == MouseEvent::rightDown ||
                       type == MouseEvent::otherDown;
    // Every button besides left and right is sent as the middle one.
    const int code = button == platform::MouseButton::left    ? kButtonLeft
                     : button == platform::MouseButton::right ? kButtonRight
                                                              : kButtonMiddle;
    // The pointer moves first, so that the click lands at `at` and not at the previous position.
    moveTo(at);
    session_.pointerButton(code, press);
  }
  void postScroll(int vertical, int horizontal, std::uint64_t) override {
    // The portal's steps grow downwards and rightwards; ours upwards and leftwards.
    if (vertical != 0) session_.pointerAxisDiscrete(0, -vertical);
    // Axis 0 is vertical and 1 horizontal: a horizontal 2 is sent as -2 on axis 1. A zero sends
    // nothing.
    if (horizontal != 0) session_.pointerAxisDiscrete(1, -horizontal);
  }
  void postKey(std::uint16_t code, bool down, std::uint64_t) override {
    // A code without a keysym gives 0 and is dropped.
    if (const std::uint32_t keysym = X11Input::keysymFor(code)) {
      session_.keyboardKeysym(keysym, down);
    }
  }
  void postText(char32_t character, bool down) override {
    session_.keyboardKeysym(X11Input::keysymOfText(character), down);
  }
  void setClipboard(const std::string& text) override {
    // Calling an empty std::function would throw, so without a handler the text is dropped.
    if (clipboard_) clipboard_(text);
  }
  double uptime() override {
    timespec now{};
    // This clock also counts the time the machine spent suspended.
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }
  double doubleClickInterval() override { return doubleClick_; }

 private:
  void moveTo(platform::Point at) {
    const auto stream = session_.running();
    if (!stream) return;  // nothing to aim at before the session started
    double x = at.x, y = at.y;
    {
      std::lock_guard guard(geometry_.lock);
      // Before the displays are listed there is no size to divide by, and the point is used as it
      // is. Otherwise, with 1440x900 told and a 1920x1200 stream, (720, 450) becomes (960, 600).
      if (geometry_.width > 0 && geometry_.height > 0) {
        x = x * stream->width / geometry_.width;
        y = y * stream->height / geometry_.height;
      }
    }
    // Pixels count from 0, so on a 1920-wide stream an x of 1920 becomes 1919.
    session_.pointerMotion(std::clamp(x, 0.0, stream->width - 1.0),
                           std::clamp(y, 0.0, stream->height - 1.0));
  }

  PortalSession& session_;
  Geometry& geometry_;
  std::function<void(const std::string&)> clipboard_;
  double doubleClick_;
};

// The portal offers no mode switching: the current size is the only mode, and any other
// fails, so a session goes on at the current size.
class PortalModes : public platform::DisplayModes {
 public:
  explicit PortalModes(Geometry& geometry) : geometry_(geometry) {}
  std::optional<platform::DisplayMode> current(std::uint32_t display) override {
    if (display != kDisplayId) return std::nullopt;
    std::lock_guard guard(geometry_.lock);
    // No displays have been listed yet, so there is no mode to report.
    if (geometry_.width <= 0) return std::nullopt;
    return platform::DisplayMode{geometry_.width, geometry_.height, geometry_.width, 1, true};
  }
  std::vector<platform::DisplayMode> all(std::uint32_t display) override {
    auto mode = current(display);
    return mode ? std::vector<platform::DisplayMode>{*mode} : std::vector<platform::DisplayMode>{};
  }
  int set(std::uint32_t display, const platform::DisplayMode& mode) override {
    // An empty optional equals no mode, so an unknown display or a size not yet known also gives
    // -1.
    return current(display) == mode ? 0 : -1;
  }

 private:
  Geometry& geometry_;
};

class PortalDesktop : public desktop::Desktop {
 public:
  // `session` must not be null, since it is dereferenced here.
  PortalDesktop(std::unique_ptr<PortalSession> session, const desktop::Options& options)
      : session_(std::move(session)),
        screen_(*session_, geometry_),
        input_(*session_, geometry_, options),
        modes_(geometry_) {}
  std::string name() const override { return "portal"; }
  platform::ScreenPlatform& screen() override { return screen_; }
  platform::InputPlatform& input() override { return input_; }
  platform::DisplayModes& modes() override { return modes_; }

 private:
  // Declared ahead of the three parts, as is the session, because they keep references to both:
  // members are built in this order and destroyed in reverse.
  Geometry geometry_;
  std::unique_ptr<PortalSession> session_;
  PortalScreen screen_;
  PortalInput input_;
  PortalModes modes_;
};

}  // namespace

// Returns null when no session can be had from connect, which the caller must check. The desktop's
// dialog is left to the first stream's start.
std::unique_ptr<desktop::Desktop> openPortal(const desktop::Options& options,
                                             std::chrono::milliseconds answerWait) {
  PortalSession::Options sessionOptions;
  sessionOptions.answerWait = answerWait;
  sessionOptions.log = options.log;
  sessionOptions.grantFile = PortalGrant::defaultFile();
  auto session = PortalSession::connect(std::move(sessionOptions));
  if (!session) return nullptr;
  return std::make_unique<PortalDesktop>(std::move(session), options);
}

}  // namespace wayland
