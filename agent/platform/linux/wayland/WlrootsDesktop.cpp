/*
 * Builds a desktop on one shared Wayland session: openWlroots connects, checks what the compositor
 * offers, and hands the same Session to the screen, mode and input parts. Display lists and the
 * current size come from currentOutputs, which holds the session lock for one round trip and
 * throws CaptureError when no answer comes. displays() lets that error through, while the main
 * display id and the current mode turn it into 0 or an empty result.
 */
#include "platform/linux/wayland/WlrootsDesktop.hpp"

#include "platform/linux/wayland/WlrootsCapture.hpp"
#include "platform/linux/wayland/WlrootsClient.hpp"
#include "platform/linux/wayland/WlrootsInput.hpp"

namespace wayland {

namespace {

using wlr::Clock;
using wlr::Session;

constexpr auto kAnswerWait = std::chrono::seconds(2);

// The outputs as they are now: what has arrived is read, and the compositor is asked once.
std::map<std::uint32_t, wlr::Output> currentOutputs(Session& session) {
  std::lock_guard guard(session.lock);
  wlr::Connection& c = *session.connection;
  // A broken connection is refused without asking. Otherwise the deadline is 2 s from this call,
  // and the session lock stays held meanwhile, so input posted from another thread waits as well.
  if (c.broken() || !c.roundtrip(Clock::now() + kAnswerWait)) {
    throw platform::CaptureError(platform::kCaptureNoDisplayList,
                                 "The Wayland compositor does not answer.");
  }
  // Returned by value, so callers read the map after the lock is released.
  return c.outputs();
}

class Screen : public platform::ScreenPlatform {
 public:
  explicit Screen(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  std::vector<platform::Display> displays() override {
    return wlr::displaysOf(currentOutputs(*session_));
  }
  // The first output of the list counts as the main one. 0 stands both for no outputs and for a
  // compositor that does not answer.
  std::uint32_t mainDisplayId() override {
    try {
      const auto all = displays();
      return all.empty() ? 0 : all.front().id;
    } catch (const platform::CaptureError&) {
      return 0;
    }
  }
  // The compositor tells no client whether an output sleeps, and wakes it on input itself.
  bool displayAsleep(std::uint32_t) override { return false; }
  bool screenAccessGranted() override { return true; }
  // True only with all three globals, the same test by which WlrootsInput decides whether to
  // create its devices.
  bool accessibilityTrusted() override {
    std::lock_guard guard(session_->lock);
    const wlr::Connection& c = *session_->connection;
    return c.pointers() && c.keyboards() && c.seat();
  }
  std::unique_ptr<platform::WakeAssertion> wakeDisplay(const std::string&, int& result) override {
    result = 0;
    return std::make_unique<platform::WakeAssertion>();
  }
  std::unique_ptr<platform::CaptureStream> openStream(
      const platform::Display& display, int width, int height,
      std::function<void(const platform::Sample&)> deliver) override {
    return std::make_unique<wlr::WlrootsCapture>(display.id, width, height, std::move(deliver));
  }

 private:
  std::shared_ptr<Session> session_;
};

// Only the current size: no protocol lets an ordinary client change an output's mode here.
class Modes : public platform::DisplayModes {
 public:
  explicit Modes(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  // An id that is not among the outputs and a compositor that does not answer look the same to the
  // caller: no mode.
  std::optional<platform::DisplayMode> current(std::uint32_t display) override {
    try {
      for (const auto& d : wlr::displaysOf(currentOutputs(*session_))) {
        if (d.id == display) return platform::DisplayMode{d.width, d.height, d.width, 0, true};
      }
    } catch (const platform::CaptureError&) {
    }
    return std::nullopt;
  }
  std::vector<platform::DisplayMode> all(std::uint32_t display) override {
    const auto mode = current(display);
    return mode ? std::vector<platform::DisplayMode>{*mode} : std::vector<platform::DisplayMode>{};
  }
  // A caller such as DisplayModeLease::apply takes any value but 0 as a refusal.
  int set(std::uint32_t, const platform::DisplayMode&) override { return kCannotSet; }

  static constexpr int kCannotSet = -1;

 private:
  std::shared_ptr<Session> session_;
};

class WlrootsDesktop : public desktop::Desktop {
 public:
  // The session is copied into each part rather than moved, since all three need it. The braces
  // fill WlrootsInput::Options by position, so their order must follow its fields.
  WlrootsDesktop(std::shared_ptr<Session> session, const desktop::Options& options)
      : screen_(session),
        modes_(session),
        input_(session, {options.doubleClickInterval, options.clipboard, options.log}) {}

  std::string name() const override { return "wlroots"; }
  platform::ScreenPlatform& screen() override { return screen_; }
  platform::InputPlatform& input() override { return input_; }
  platform::DisplayModes& modes() override { return modes_; }

 private:
  Screen screen_;
  Modes modes_;
  wlr::WlrootsInput input_;
};

}  // namespace

std::unique_ptr<desktop::Desktop> openWlroots(const desktop::Options& options) {
  auto say = [&](const std::string& line) {
    if (options.log) options.log(line);
  };
  auto session = std::make_shared<Session>();
  // Connection reports failure by throwing; here that becomes a log line and a null desktop.
  try {
    session->connection = std::make_unique<wlr::Connection>(kAnswerWait);
  } catch (const std::exception& e) {
    say(std::string("No wlroots desktop: ") + e.what() + ".");
    return nullptr;
  }
  if (!session->connection->screencopy() || !session->connection->shm()) {
    say("No wlroots desktop: the Wayland compositor offers no screen copies.");
    return nullptr;
  }
  return std::make_unique<WlrootsDesktop>(std::move(session), options);
}

}  // namespace wayland
