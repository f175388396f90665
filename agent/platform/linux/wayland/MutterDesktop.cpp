#include "platform/linux/wayland/MutterDesktop.hpp"

#include <linux/input-event-codes.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/X11Input.hpp"
#include "platform/linux/wayland/Bus.hpp"
#include "platform/linux/wayland/FrameFeed.hpp"
#include "platform/linux/wayland/MutterClipboard.hpp"
#include "platform/linux/wayland/MutterDisplayConfig.hpp"
#include "platform/linux/wayland/PipeWireStream.hpp"

namespace wayland {
namespace {

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRemoteSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kCastStream = "org.gnome.Mutter.ScreenCast.Stream";

// How long a new session may take to name its PipeWire node.
constexpr auto kNodeWait = std::chrono::seconds(5);
// On a fresh seat the clients bind the virtual pointer and keyboard only once the session
// has started, so the first events after the start would be lost: a harmless motion and a
// Shift press go first, and this long a wait.
constexpr auto kPrimingWait = std::chrono::milliseconds(200);

constexpr std::uint32_t kShiftKeysym = 0xFFE1;

std::uint32_t keysymOfCharacter(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000u | static_cast<std::uint32_t>(c);
}

std::string readPath(sd_bus_message* m) {
  const char* path = nullptr;
  if (sd_bus_message_read(m, "o", &path) < 0 || path == nullptr) {
    throw BusError({}, "Mutter: a reply without an object path");
  }
  return path;
}

// What the running session's input goes to.
struct InputTarget {
  std::uint64_t owner = 0;  // the stream that runs the session
  std::string session;
  std::string stream;
  mutter::Screen screen;
  std::shared_ptr<mutter::Clipboard> clipboard;  // none where Mutter refused it
};

// What the screen, the input and the streams of one desktop share.
struct Shared {
  desktop::Options options;
  std::shared_ptr<Bus> bus;
  std::string remoteDesktopOwner;  // the unique bus name signals must come from
  std::mutex lock;
  std::optional<InputTarget> target;
  std::optional<std::string> clipboardText;  // offered again by each session that starts
  std::atomic<std::uint64_t> nextStream{1};
  // Shared with the replies to input calls, which may come after the desktop is gone.
  std::shared_ptr<std::atomic<bool>> keyFailureLogged = std::make_shared<std::atomic<bool>>(false);

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  std::optional<InputTarget> currentTarget() {
    std::lock_guard guard(lock);
    return target;
  }

  void clearTarget(std::uint64_t owner) {
    std::lock_guard guard(lock);
    if (target && target->owner == owner) target.reset();
  }

  // Sends one input call to `target`'s session; its failure is logged.
  void notify(const InputTarget& t, const char* member, const Bus::Reader& append) {
    try {
      bus->send(kRemoteDesktop, t.session, kRemoteSession, member, append,
                [log = options.log, once = keyFailureLogged,
                 member = std::string(member)](const std::string& error) {
                  // A key the layout lacks fails every time: said once, then dropped.
                  const bool key = member.find("Keyboard") != std::string::npos;
                  if (key && once->exchange(true)) return;
                  if (log) log("Mutter input: " + member + " failed: " + error);
                });
    } catch (const BusError& e) {
      log(std::string("Mutter input: ") + e.what());
    }
  }

  void moveTo(const InputTarget& t, platform::Point at) {
    const auto& s = t.screen;
    const double w = std::max(1, s.display.width), h = std::max(1, s.display.height);
    const double x = std::clamp((at.x - s.display.origin.x) * s.pixelWidth / w, 0.0,
                                std::max(0.0, s.pixelWidth - 1.0));
    const double y = std::clamp((at.y - s.display.origin.y) * s.pixelHeight / h, 0.0,
                                std::max(0.0, s.pixelHeight - 1.0));
    notify(t, "NotifyPointerMotionAbsolute",
           [&](sd_bus_message* m) { sd_bus_message_append(m, "sdd", t.stream.c_str(), x, y); });
  }

  void key(const InputTarget& t, std::uint32_t keysym, bool down) {
    notify(t, "NotifyKeyboardKeysym", [&](sd_bus_message* m) {
      sd_bus_message_append(m, "ub", keysym, static_cast<int>(down));
    });
  }
};

// One remote desktop session recording one monitor, its frames fed through PipeWire.
class MutterStream : public platform::CaptureStream {
 public:
  MutterStream(std::shared_ptr<Shared> shared, platform::Display display, int width, int height,
               std::function<void(const platform::Sample&)> deliver)
      : shared_(std::move(shared)),
        display_(display),
        width_(width),
        height_(height),
        deliver_(std::move(deliver)),
        id_(shared_->nextStream++) {}

  ~MutterStream() override { stop(); }

  void start() override {
    try {
      open();
    } catch (const BusError& e) {
      stop();
      throw platform::CaptureError(platform::kCaptureFailedToStart, e.what());
    } catch (const platform::CaptureError&) {
      stop();
      throw;
    }
  }

  bool leavePointerOut(bool out) override { return feed_ && feed_->leavePointerOut(out); }

  void stop() noexcept override {
    shared_->clearTarget(id_);
    clipboard_.reset();
    // No signal handler runs once its subscription is gone, so the feed can go after.
    closedMatch_.reset();
    nodeMatch_.reset();
    if (pipewire_) pipewire_->stop();
    if (feed_) feed_->stop();
    if (!session_.empty() && !closed_) {
      try {
        shared_->bus->call(kRemoteDesktop, session_, kRemoteSession, "Stop", {}, {},
                           std::chrono::seconds(2));
      } catch (const BusError&) {
        // Already gone with the compositor, or closed meanwhile.
      }
    }
    session_.clear();
    pipewire_.reset();
    feed_.reset();
  }

 private:
  void open() {
    Bus& bus = *shared_->bus;
    const auto state = mutter::currentState(bus);
    const auto screen = state.screen(display_.id);
    if (!screen) {
      throw platform::CaptureError(platform::kCaptureNoSource,
                                   "Mutter: the display to capture is not there.");
    }
    feed_ = std::make_unique<FrameFeed>(width_, height_, deliver_);

    bus.call(kRemoteDesktop, kRemoteDesktopPath, kRemoteDesktop, "CreateSession", {},
             [&](sd_bus_message* m) { session_ = readPath(m); });
    // The shell's stop control (or the compositor ending the session) ends the stream.
    closedMatch_ = bus.subscribe(shared_->remoteDesktopOwner, session_, kRemoteSession, "Closed",
                                 [this](sd_bus_message*) {
                                   closed_ = true;
                                   shared_->clearTarget(id_);
                                   feed_->end();
                                 });
    std::string sessionId;
    bus.getProperty(kRemoteDesktop, session_, kRemoteSession, "SessionId", "s",
                    [&](sd_bus_message* m) {
                      const char* id = nullptr;
                      if (sd_bus_message_read(m, "s", &id) >= 0 && id) sessionId = id;
                    });
    std::string castSession;
    bus.call(
        kScreenCast, kScreenCastPath, kScreenCast, "CreateSession",
        [&](sd_bus_message* m) {
          sd_bus_message_append(m, "a{sv}", 1, "remote-desktop-session-id", "s", sessionId.c_str());
        },
        [&](sd_bus_message* m) { castSession = readPath(m); });
    std::string stream;
    bus.call(
        kScreenCast, castSession, kCastSession, "RecordMonitor",
        [&](sd_bus_message* m) {
          // Cursor mode 1: the compositor draws the pointer into the pictures. With the pointer
          // as metadata (mode 2), Mutter 43 at times sends no picture after a pointer-only
          // update, and the stream would stay on a stale picture (a window's opening animation
          // seen half way) until the next change.
          sd_bus_message_append(m, "sa{sv}", screen->connector.c_str(), 1, "cursor-mode", "u",
                                std::uint32_t{1});
        },
        [&](sd_bus_message* m) { stream = readPath(m); });
    nodeMatch_ = bus.subscribe(shared_->remoteDesktopOwner, stream, kCastStream,
                               "PipeWireStreamAdded", [this](sd_bus_message* m) {
                                 std::uint32_t node = 0;
                                 if (sd_bus_message_read(m, "u", &node) < 0) return;
                                 {
                                   std::lock_guard guard(nodeLock_);
                                   node_ = node;
                                 }
                                 nodeAdded_.notify_all();
                               });
    bus.call(kRemoteDesktop, session_, kRemoteSession, "Start");

    std::uint32_t node;
    {
      std::unique_lock guard(nodeLock_);
      if (!nodeAdded_.wait_for(guard, kNodeWait, [&] { return node_.has_value(); })) {
        throw platform::CaptureError(platform::kCaptureFailedToStart,
                                     "Mutter: the screen cast named no PipeWire node.");
      }
      node = *node_;
    }
    pipewire_ = std::make_unique<PipeWireStream>(-1, node, *feed_);
    pipewire_->start();

    const InputTarget target{id_, session_, stream, *screen};
    shared_->notify(target, "NotifyPointerMotionRelative",
                    [](sd_bus_message* m) { sd_bus_message_append(m, "dd", 0.0, 0.0); });
    shared_->key(target, kShiftKeysym, true);
    shared_->key(target, kShiftKeysym, false);
    try {
      clipboard_ = std::make_shared<mutter::Clipboard>(shared_->bus, shared_->remoteDesktopOwner,
                                                       session_, shared_->options.log);
    } catch (const BusError& e) {
      shared_->log(std::string("Mutter clipboard: ") + e.what());
    }
    std::this_thread::sleep_for(kPrimingWait);
    std::optional<std::string> text;
    {
      std::lock_guard guard(shared_->lock);
      if (closed_) return;
      shared_->target = target;
      shared_->target->clipboard = clipboard_;
      text = shared_->clipboardText;
    }
    // Outside the lock: the bus thread takes it inside its own one.
    if (clipboard_ && text) clipboard_->set(*text);
  }

  std::shared_ptr<Shared> shared_;
  platform::Display display_;
  int width_, height_;
  std::function<void(const platform::Sample&)> deliver_;
  const std::uint64_t id_;
  std::unique_ptr<FrameFeed> feed_;
  std::unique_ptr<PipeWireStream> pipewire_;
  std::shared_ptr<mutter::Clipboard> clipboard_;
  std::string session_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<Bus::Match> closedMatch_, nodeMatch_;
  std::mutex nodeLock_;
  std::condition_variable nodeAdded_;
  std::optional<std::uint32_t> node_;
};

class MutterScreen : public platform::ScreenPlatform {
 public:
  explicit MutterScreen(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::vector<platform::Display> displays() override {
    try {
      std::vector<platform::Display> out;
      for (const auto& s : mutter::currentState(*shared_->bus).screens()) {
        out.push_back(s.display);
      }
      return out;
    } catch (const BusError& e) {
      throw platform::CaptureError(platform::kCaptureNoDisplayList, e.what());
    }
  }

  std::uint32_t mainDisplayId() override {
    try {
      return mutter::currentState(*shared_->bus).mainDisplay();
    } catch (const BusError&) {
      return 0;
    }
  }

  bool displayAsleep(std::uint32_t) override {
    // Mutter's power saving mode: 0 on, 1 standby, 2 suspend, 3 off, -1 unknown.
    int mode = 0;
    try {
      shared_->bus->getProperty(mutter::kDisplayConfigName, mutter::kDisplayConfigPath,
                                mutter::kDisplayConfigName, "PowerSaveMode", "i",
                                [&](sd_bus_message* m) {
                                  if (sd_bus_message_read(m, "i", &mode) < 0) mode = 0;
                                });
    } catch (const BusError&) {
      return false;
    }
    return mode >= 1 && mode <= 3;
  }

  // Mutter's API itself is the permission: whoever reaches the session bus may use it.
  bool screenAccessGranted() override { return true; }
  bool accessibilityTrusted() override { return true; }

  std::unique_ptr<platform::WakeAssertion> wakeDisplay(const std::string&, int& result) override {
    // Switching the monitors on is immediate, as on X11: nothing to hold afterwards.
    result = switchOn();
    return std::make_unique<platform::WakeAssertion>();
  }

  std::unique_ptr<platform::CaptureStream> openStream(
      const platform::Display& display, int width, int height,
      std::function<void(const platform::Sample&)> deliver) override {
    return std::make_unique<MutterStream>(shared_, display, width, height, std::move(deliver));
  }

 private:
  int switchOn() {
    try {
      shared_->bus->call(mutter::kDisplayConfigName, mutter::kDisplayConfigPath,
                         "org.freedesktop.DBus.Properties", "Set", [](sd_bus_message* m) {
                           sd_bus_message_append(m, "ssv", mutter::kDisplayConfigName,
                                                 "PowerSaveMode", "i", 0);
                         });
      return 0;
    } catch (const BusError& e) {
      shared_->log(std::string("Mutter: waking the display failed: ") + e.what());
      return -1;
    }
  }

  std::shared_ptr<Shared> shared_;
};

class MutterInput : public platform::InputPlatform {
 public:
  explicit MutterInput(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void postMotion(platform::MouseEvent, platform::Point at, platform::MouseButton,
                  std::uint64_t) override {
    if (auto t = shared_->currentTarget()) shared_->moveTo(*t, at);
  }

  void postButton(platform::MouseEvent type, platform::Point at, platform::MouseButton button, int,
                  std::uint64_t) override {
    using platform::MouseEvent;
    const auto t = shared_->currentTarget();
    if (!t) return;
    const bool press = type == MouseEvent::leftDown || type == MouseEvent::rightDown ||
                       type == MouseEvent::otherDown;
    const int code = button == platform::MouseButton::left    ? BTN_LEFT
                     : button == platform::MouseButton::right ? BTN_RIGHT
                                                              : BTN_MIDDLE;
    shared_->moveTo(*t, at);
    shared_->notify(*t, "NotifyPointerButton", [&](sd_bus_message* m) {
      sd_bus_message_append(m, "ib", code, static_cast<int>(press));
    });
  }

  void postScroll(int vertical, int horizontal, std::uint64_t) override {
    const auto t = shared_->currentTarget();
    if (!t) return;
    // Steps count down and right; the input side's lines count up and left.
    auto axis = [&](std::uint32_t which, int lines) {
      if (lines == 0) return;
      shared_->notify(*t, "NotifyPointerAxisDiscrete",
                      [&](sd_bus_message* m) { sd_bus_message_append(m, "ui", which, -lines); });
    };
    axis(0, vertical);
    axis(1, horizontal);
  }

  void postKey(std::uint16_t code, bool down, std::uint64_t) override {
    const std::uint32_t keysym = X11Input::keysymFor(code);
    if (keysym == 0) return;
    if (auto t = shared_->currentTarget()) shared_->key(*t, keysym, down);
  }

  void postText(char32_t character, bool down) override {
    // Mutter finds the key and the Shift level for a keysym itself.
    if (auto t = shared_->currentTarget()) shared_->key(*t, keysymOfCharacter(character), down);
  }

  void setClipboard(const std::string& text) override {
    std::shared_ptr<mutter::Clipboard> clipboard;
    {
      std::lock_guard guard(shared_->lock);
      shared_->clipboardText = text;
      if (shared_->target) clipboard = shared_->target->clipboard;
    }
    // Without a session (or where Mutter keeps its clipboard to itself) the program's own way.
    if (clipboard) {
      clipboard->set(text);
    } else if (shared_->options.clipboard) {
      shared_->options.clipboard(text);
    }
  }

  double uptime() override {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }

  double doubleClickInterval() override { return shared_->options.doubleClickInterval; }

 private:
  std::shared_ptr<Shared> shared_;
};

class MutterDesktop : public desktop::Desktop {
 public:
  explicit MutterDesktop(std::shared_ptr<Shared> shared)
      : screen_(shared), input_(shared), modes_(shared->bus, shared->options.log) {}

  std::string name() const override { return "mutter"; }
  platform::ScreenPlatform& screen() override { return screen_; }
  platform::InputPlatform& input() override { return input_; }
  platform::DisplayModes& modes() override { return modes_; }

 private:
  MutterScreen screen_;
  MutterInput input_;
  mutter::Modes modes_;
};

}  // namespace

std::unique_ptr<desktop::Desktop> openMutter(const desktop::Options& options) {
  std::shared_ptr<Bus> bus;
  try {
    bus = Bus::openSession();
  } catch (const BusError& e) {
    if (options.log) options.log(std::string("Mutter's remote desktop can't be used: ") + e.what());
    return nullptr;
  }
  return openMutter(options, std::move(bus));
}

std::unique_ptr<desktop::Desktop> openMutter(const desktop::Options& options,
                                             std::shared_ptr<Bus> bus) {
  auto shared = std::make_shared<Shared>();
  shared->options = options;
  shared->bus = std::move(bus);
  try {
    // Mutter serves both names: the screen cast's signals come from the same connection.
    const auto owner = shared->bus->owner(kRemoteDesktop);
    if (!owner || !shared->bus->owner(kScreenCast)) {
      shared->log("Mutter's remote desktop is not on the session bus.");
      return nullptr;
    }
    shared->remoteDesktopOwner = *owner;
  } catch (const BusError& e) {
    shared->log(std::string("Mutter's remote desktop can't be used: ") + e.what());
    return nullptr;
  }
  return std::make_unique<MutterDesktop>(std::move(shared));
}

}  // namespace wayland
