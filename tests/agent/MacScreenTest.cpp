// The capture side of the shared screen against a scripted platform.
#include "screen/MacScreen.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "NullInputPlatform.hpp"

#include "Tasks.hpp"
#include "TemporaryLog.hpp"
#include "base/Errors.hpp"

namespace asio = boost::asio;
using platform::FrameStatus;

namespace {

// Drives MacScreen against a scripted platform, so no display is needed. A test fills in the
// displays and samples, the Capture fixture runs the start coroutine to its end on its own
// io_context, and the assertions read frames, log lines and counters. Samples reach the screen
// through the callback it gives to openStream, either inside the stream's start or later, when a
// test calls deliver on the last stream. Streams hold a reference to the scripted platform and
// keep their counts there, so the platform must outlive them.
std::shared_ptr<const platform::Frame> frame(int width, int height, std::uint8_t fill = 7) {
  auto f = std::make_shared<platform::Frame>();
  f->width = width;
  f->height = height;
  // A width of 64 gives 272 bytes a row, 256 of pixels and 16 of padding, so a reader has to step
  // by bytesPerRow and not by width times four.
  f->bytesPerRow = width * 4 + 16;  // rows padded, as capture buffers often are
  // The cast comes before the multiplication, so the product is worked out in size_t and not in
  // int. The padding gets the fill value too.
  f->pixels.assign(static_cast<std::size_t>(f->bytesPerRow) * height, fill);
  return f;
}

using NullInput = NullInputPlatform;

// Display modes held in memory. With nothing filled in there is no current mode and no mode to
// change to, which is how the tests that don't resize use it.
class NoModes : public platform::DisplayModes {
 public:
  std::optional<platform::DisplayMode> current(std::uint32_t) override { return now; }
  std::vector<platform::DisplayMode> all(std::uint32_t) override { return modes; }
  // Takes whatever mode it is given, listed or not, and reports 0, so a test can tell from `now`
  // which mode was set last.
  int set(std::uint32_t, const platform::DisplayMode& mode) override {
    now = mode;
    return 0;
  }
  std::optional<platform::DisplayMode> now;
  std::vector<platform::DisplayMode> modes;
};

// Displays and streams as a test scripts them. A started stream delivers the samples the
// script gives for it (by stream number), on the caller's thread.
class ScriptedScreen : public platform::ScreenPlatform {
 public:
  class Stream : public platform::CaptureStream {
   public:
    Stream(ScriptedScreen& owner, std::function<void(const platform::Sample&)> deliver)
        : owner_(owner), deliver_(std::move(deliver)) {}
    // The stream takes its number before anything can go wrong, so a start that throws uses one up
    // as well. Numbers begin at 0 and run on over all streams of the same platform.
    void start() override {
      const int n = owner_.streamsStarted++;
      // A scripted failure is looked at before the samples, so a stream that fails to start
      // delivers nothing.
      if (owner_.startFailure) {
        if (const auto code = owner_.startFailure(n)) {
          throw platform::CaptureError(*code, "The capture did not start.");
        }
      }
      if (owner_.samples) {
        // The samples arrive before start returns, so the receiver must be ready for frames while
        // it is still inside its own call to start.
        for (const auto& sample : owner_.samples(n)) deliver_(sample);
      }
    }
    void stop() noexcept override { ++owner_.streamsStopped; }
    // The wish is noted even when the platform can't fulfil it; the return value tells the caller
    // whether it can.
    bool leavePointerOut(bool out) override {
      owner_.pointerOut = out;
      return owner_.pointerApartable;
    }
    void deliver(const platform::Sample& s) { deliver_(s); }

   private:
    ScriptedScreen& owner_;
    std::function<void(const platform::Sample&)> deliver_;
  };

  std::vector<platform::Display> displays() override {
    ++lookups;
    return list;
  }
  std::uint32_t mainDisplayId() override { return main; }
  bool displayAsleep(std::uint32_t) override { return asleep; }
  bool screenAccessGranted() override { return accessGranted; }
  bool accessGranted = true;
  bool accessibilityTrusted() override { return true; }
  // Each request is counted and reported as successful with result 0, the number the wake log line
  // is expected to show.
  std::unique_ptr<platform::WakeAssertion> wakeDisplay(const std::string&, int& result) override {
    ++wakes;
    result = 0;
    return std::make_unique<platform::WakeAssertion>();
  }
  // Notes the display and the size asked for when the stream is opened, so a test can check the
  // scaling whether or not the stream starts.
  std::unique_ptr<platform::CaptureStream> openStream(
      const platform::Display& d, int width, int height,
      std::function<void(const platform::Sample&)> deliver) override {
    opened.push_back({d.id, width, height});
    auto stream = std::make_unique<Stream>(*this, std::move(deliver));
    last = stream.get();
    return stream;
  }

  std::vector<platform::Display> list;
  std::uint32_t main = 1;
  bool asleep = false;
  int lookups = 0, wakes = 0, streamsStarted = 0, streamsStopped = 0;
  // Left unset, streams start without an error and deliver nothing, which is how a test gets a
  // timeout.
  std::function<std::vector<platform::Sample>(int stream)> samples;
  std::function<std::optional<int>(int stream)> startFailure;  // a code makes `start` throw
  std::vector<std::tuple<std::uint32_t, int, int>> opened;
  // Not owned: the stream belongs to whoever called openStream, so a test may use this only while
  // the screen still holds that stream.
  Stream* last = nullptr;
  // The first is the script's answer to leavePointerOut, the second the wish that was last passed
  // on.
  bool pointerApartable = false, pointerOut = false;
};

// Members are built in the order they are declared, so the platform, input, modes and timing exist
// before `screen` is given them, and are destroyed after it.
class Capture : public ::testing::Test {
 protected:
  TemporaryLog log{"qm-screen"};
  asio::io_context io;
  ScriptedScreen platform;
  NullInput input;
  NoModes modes;
  // Waits of a few milliseconds let the tests that run into a timeout finish quickly.
  const MacScreenTiming timing{std::chrono::milliseconds(1), std::chrono::milliseconds(30),
                               std::chrono::milliseconds(1)};
  MacScreen screen{platform, input, modes, TemporaryLog::sink(), timing};

  // Runs start to its end and returns the sentence of a ShareError, or an empty string when the
  // start succeeded. An exception that is not a ShareError passes through and fails the test that
  // called.
  std::string startFails(std::optional<int> maxHeight = {},
                         std::optional<AgentDisplay::Viewport> viewport = {}, bool wake = false) {
    try {
      runTask(io, screen.start(maxHeight, viewport, wake));
    } catch (const ShareError& e) {
      return e.description();
    }
    return "";
  }
};

TEST_F(Capture, FirstListedDisplayWhenTheMainOneIsMissingScaledToMaxHeight) {
  platform.list = {{5, 2560, 1440, {0, 0}}, {6, 1920, 1080, {2560, 0}}};
  // No listed display has the ID 9, so the choice falls on the first one, 5. Its 1440 lines halved
  // to the maximum of 720 give a stream of 1280x720.
  platform.main = 9;
  platform.samples = [](int) {
    return std::vector<platform::Sample>{{FrameStatus::complete, frame(1280, 720), true}};
  };
  EXPECT_EQ(startFails(720), "");
  EXPECT_EQ(platform.opened, (std::vector<std::tuple<std::uint32_t, int, int>>{{5, 1280, 720}}));
  EXPECT_EQ(screen.size(), (FrameSize{1280, 720}));
  std::vector<std::uint8_t> pixels(1280 * 720 * 4);
  EXPECT_TRUE(screen.capture(pixels, 1280, 720));
  EXPECT_EQ(pixels.front(), 7);
  // The buffer is large enough for 719 lines, so it is the size differing from the frame's that
  // makes this fail.
  EXPECT_FALSE(screen.capture(pixels, 1280, 719));
  EXPECT_TRUE(log.has("Screen helper uid " + std::to_string(::getuid()) +
                      ": display 2560x1440, stream 1280x720, input true."));
  EXPECT_TRUE(log.has("Screen capture first frame ready at 1280x720."));
  // An exact count, so any further line logged during a plain start fails here.
  EXPECT_EQ(log.lines().size(), 2u);
  // Stopping also gives up the held frame: the same request that succeeded above now copies
  // nothing.
  screen.stop();
  EXPECT_FALSE(screen.capture(pixels, 1280, 720));
  EXPECT_EQ(platform.streamsStopped, 1);
}

// The display list stays empty, so start looks five times and then gives up with a sentence that
// tells the person what to do.
TEST_F(Capture, NoDisplayAfterFiveLookups) {
  EXPECT_EQ(
      startFails(),
      "No display is available. On the computer, wake the display or open its lid, then reconnect.");
  EXPECT_EQ(platform.lookups, 5);
}

// The session's wish to have the pointer apart goes to the stream, and the pointer comes from
// the newest frame; a frame that only moved the pointer is a new frame that changed nothing.
TEST_F(Capture, ThePointerApartComesWithTheNewestFrame) {
  platform.list = {{1, 800, 600, {0, 0}}};
  platform.pointerApartable = true;
  platform.samples = [&](int) {
    return std::vector<platform::Sample>{{FrameStatus::complete, frame(800, 600), true}};
  };
  ASSERT_EQ(startFails(), "");
  // The first frame carries no pointer, so there is no shape to hand out yet.
  EXPECT_FALSE(screen.pointerShape());
  EXPECT_TRUE(screen.leavePointerOut(true));
  EXPECT_TRUE(platform.pointerOut);

  auto shape = std::make_shared<PointerShape>();
  shape->serial = 3;
  // The helper returns a frame that can't be changed, so the test changes a copy of it.
  auto apart = std::make_shared<platform::Frame>(*frame(800, 600));
  apart->pointer = shape;
  apart->pointerAt = FramePoint{5, 6};
  // An area that is present but empty says that no pixel changed. Leaving the value out would say
  // that the change isn't known.
  apart->changed = FrameArea{};
  const auto before = screen.frameNumber();
  platform.last->deliver({FrameStatus::complete, apart, true});
  EXPECT_EQ(screen.frameNumber(), *before + 1);
  EXPECT_EQ(screen.pointerShape(), shape);
  EXPECT_EQ(screen.pointerPosition(), (FramePoint{5, 6}));
  std::vector<std::uint8_t> pixels(800 * 600 * 4);
  // The caller holds the frame numbered `before`, so only the newest frame's change counts, and
  // that one is empty. The call still succeeds, because there is a newer frame.
  const auto taken = screen.captureChanges(pixels, 800, 600, before);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->changed.empty());

  // The answer is whether the pointer can be kept apart, not whether it now is, so taking the wish
  // back is true as well.
  EXPECT_TRUE(screen.leavePointerOut(false));
  EXPECT_FALSE(platform.pointerOut);
}

TEST_F(Capture, OnlyCompleteOrStartedFramesOfTheStreamSizeAreKept) {
  platform.list = {{1, 800, 600, {0, 0}}};
  std::vector<platform::Sample> samples;
  for (const FrameStatus status :
       {FrameStatus::idle, FrameStatus::blank, FrameStatus::suspended, FrameStatus::stopped}) {
    samples.push_back({status, frame(800, 600), true});
  }
  // Another size, during a mode change; then data that is not ready.
  samples.push_back({FrameStatus::complete, frame(640, 480), true});
  // Being the last one pushed, this is the sample the timeout line describes: 800x600 with status
  // 0, which is `complete`. The 640x480 sample before it must not show up there.
  samples.push_back({FrameStatus::complete, frame(800, 600), false});
  platform.samples = [&](int) { return samples; };
  EXPECT_EQ(startFails(),
            "No screen frame arrived. Check that the computer's display is awake, then reconnect.");
  EXPECT_TRUE(log.has(
      "Screen capture timed out waiting for 800x600 (last sample: 800x600, status 0, display asleep false)."));
  // None of them counted as a new frame; a started frame is accepted and does.
  EXPECT_EQ(screen.frameNumber(), 0u);
  // Delivering through `last` needs the screen to have kept its stream after the start that timed
  // out.
  platform.last->deliver({FrameStatus::started, frame(800, 600, 9), true});
  EXPECT_EQ(screen.frameNumber(), 1u);
  std::vector<std::uint8_t> pixels(800 * 600 * 4);
  EXPECT_TRUE(screen.capture(pixels, 800, 600));
  // The fill of 9 differs from the 7 of the refused frames, so the pixels can only come from the
  // started one.
  EXPECT_EQ(pixels.back(), 9);
}

TEST_F(Capture, TheDesktopStoppingTheSharingEndsTheSessionOnce) {
  platform.list = {{1, 800, 600, {0, 0}}};
  platform.samples = [](int) {
    return std::vector<platform::Sample>{{FrameStatus::complete, frame(800, 600), true}};
  };
  int ended = 0;
  // The handler is set before the start, so a stop that comes with the first samples would reach
  // it too.
  screen.onDesktopEnded([&] { ++ended; });
  ASSERT_EQ(startFails(), "");
  // A stop carries no frame, so its status has to be acted on before anything reads the frame.
  platform.last->deliver({FrameStatus::stopped, nullptr, true});
  platform.last->deliver({FrameStatus::stopped, nullptr, true});
  EXPECT_EQ(ended, 1);
  // The frame the viewer has stays; the stop is not a picture.
  std::vector<std::uint8_t> pixels(800 * 600 * 4);
  EXPECT_TRUE(screen.capture(pixels, 800, 600));
}

TEST_F(Capture, TimeOutWithoutAnySample) {
  platform.list = {{1, 800, 600, {0, 0}}};
  platform.asleep = true;
  EXPECT_EQ(startFails(std::nullopt, std::nullopt, /*wake=*/false),
            "No screen frame arrived. Check that the computer's display is awake, then reconnect.");
  // The display is asleep, but this start was told not to wake it, so no wake is requested.
  EXPECT_EQ(platform.wakes, 0);
  EXPECT_TRUE(log.has(
      "Screen capture timed out waiting for 800x600 (last sample: none, status unknown, display asleep true)."));
}

TEST_F(Capture, WakesOnlyASleepingDisplay) {
  platform.list = {{1, 800, 600, {0, 0}}};
  platform.samples = [](int) {
    // A sample without any status is taken as a usable frame, since the start below succeeds on
    // it.
    return std::vector<platform::Sample>{{std::nullopt, frame(800, 600), true}};
  };
  const std::string woken = "Screen capture requested display wake (result 0).";
  EXPECT_EQ(startFails(std::nullopt, std::nullopt, true), "");
  // Waking was allowed, but the display is awake, so neither a request nor a log line is made.
  EXPECT_EQ(platform.wakes, 0);
  EXPECT_FALSE(log.has(woken));
  screen.stop();
  // A second screen on the same platform, with the default timing. The display now sleeps, so this
  // start has to ask for the wake.
  MacScreen again(platform, input, modes, TemporaryLog::sink());
  platform.asleep = true;
  runTask(io, again.start(std::nullopt, std::nullopt, true));
  EXPECT_EQ(platform.wakes, 1);
  EXPECT_TRUE(log.has(woken));
}

TEST_F(Capture, ResizedDisplayWithoutFramesFallsBackOnce) {
  platform.list = {{1, 2560, 1440, {0, 0}}};
  // A viewport of 1300x850 has room for the 1280x800 mode but not for 2560x1440, so the start
  // changes from mode 1 to mode 2.
  modes.modes = {{2560, 1440, 2560, 1, true}, {1280, 800, 1280, 2, true}};
  modes.now = modes.modes[0];
  // The first stream (at the new mode) never delivers; the second does.
  platform.samples = [](int n) {
    return n == 0 ? std::vector<platform::Sample>{}
                  : std::vector<platform::Sample>{{FrameStatus::complete, frame(2560, 1440), true}};
  };
  EXPECT_EQ(startFails(std::nullopt, AgentDisplay::Viewport{1300, 850}), "");
  // Stream 0 runs into the timeout at the changed mode, and stream 1 delivers after the mode was
  // put back.
  EXPECT_EQ(platform.streamsStarted, 2);
  EXPECT_EQ(modes.now->id, 1);  // restored
  EXPECT_TRUE(log.has(
      "Auto resolution: capture did not produce a frame. Retrying at the previous resolution."));
  EXPECT_TRUE(log.has("Screen capture first frame ready at 2560x1440."));
}

// The capture errors with which the platform turns down a display whose mode was just changed
// are logged with their code and lead to the one retry at the previous mode; any other capture
// error ends the start as it came.
TEST_F(Capture, ResizedDisplayTurnedDownByThePlatformFallsBackOnce) {
  platform.list = {{1, 2560, 1440, {0, 0}}};
  modes.modes = {{2560, 1440, 2560, 1, true}, {1280, 800, 1280, 2, true}};
  platform.samples = [](int) {
    return std::vector<platform::Sample>{{FrameStatus::complete, frame(2560, 1440), true}};
  };
  const std::optional<int> noMaxHeight;
  const std::optional<AgentDisplay::Viewport> viewport = AgentDisplay::Viewport{1300, 850};
  struct Case {
    int code;
    bool fallsBack;
  };
  for (const Case c :
       {Case{platform::kCaptureNoDisplayList, true}, Case{platform::kCaptureNoSource, true},
        Case{platform::kCaptureFailedToStart, true}, Case{platform::kCaptureDeclined, false}}) {
    SCOPED_TRACE(c.code);
    modes.now = modes.modes[0];
    // The platform is shared by all cases, so stream numbers go on: the cases that fall back use 0
    // and 1, 2 and 3, 4 and 5, and the declined one uses 6.
    const int first = platform.streamsStarted;  // the stream at the changed mode
    // Both values are copied, because the platform keeps this function after the loop pass that
    // made it has ended. Only the first stream of the case fails; the retry gets no error.
    platform.startFailure = [first, code = c.code](int n) {
      return n == first ? std::optional<int>(code) : std::nullopt;
    };
    const std::string turnedDown =
        "Auto resolution: ScreenCaptureKit rejected the resized display (" +
        std::to_string(c.code) + ").";
    // Each case has its own screen, so nothing an earlier retry left behind can influence it.
    MacScreen session(platform, input, modes, TemporaryLog::sink(), timing);
    try {
      runTask(io, session.start(noMaxHeight, viewport, false));
      // Getting past the start is right only for the codes that fall back; the declined code has
      // to arrive in the handler below.
      EXPECT_TRUE(c.fallsBack) << "started despite the error";
    } catch (const platform::CaptureError& e) {
      EXPECT_FALSE(c.fallsBack) << "the error was passed on";
      EXPECT_EQ(e.code, c.code);
    }
    // The log is shared by the cases too. The code within the text keeps an earlier case's line
    // from matching.
    EXPECT_EQ(log.has(turnedDown), c.fallsBack);
    EXPECT_EQ(platform.streamsStarted, first + (c.fallsBack ? 2 : 1));
    session.stop();
    EXPECT_EQ(modes.now->id, 1);  // restored either way
  }
}

// With no display listed, the start would end in the no-display error if left alone, so the
// cancellation has to come through as itself and not as that sentence.
TEST_F(Capture, CancelledStartIsCancellation) {
  auto task = spawn(io, screen.start(std::nullopt, std::nullopt, false));
  task->cancel.emit(asio::cancellation_type::terminal);
  runUntil(io, [&] { return task->done; });
  EXPECT_TRUE(isCancellation(task->error));
}

}  // namespace

namespace {

TEST(ScreenPermission, DeclinedOrNoAccessCountsAsDenied) {
  ScriptedScreen platform;
  const auto declined =
      std::make_exception_ptr(platform::CaptureError(platform::kCaptureDeclined, "declined"));
  const auto other =
      std::make_exception_ptr(platform::CaptureError(platform::kCaptureFailedToStart, "failed"));
  EXPECT_TRUE(MacScreen::screenPermissionDenied(declined, platform));
  EXPECT_FALSE(MacScreen::screenPermissionDenied(other, platform));
  // The error that did not count as denied above does now: missing access is enough, whatever the
  // start failed with.
  platform.accessGranted = false;
  EXPECT_TRUE(MacScreen::screenPermissionDenied(other, platform));
}

TEST(ScreenPermission, OpenSettingsOpensThePaneOrNothing) {
  std::vector<std::string> opened;
  // The opener is passed in, so the test collects the addresses and no settings window appears.
  // The text that is no anchor must not reach it at all.
  const auto open = [&](const std::string& url) { opened.push_back(url); };
  MacScreen::openSettings("Privacy_ScreenCapture", open);
  MacScreen::openSettings("not an anchor", open);
  EXPECT_EQ(opened,
            std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?"
                                     "Privacy_ScreenCapture"});
}

}  // namespace

namespace {

std::shared_ptr<const platform::Frame> changedFrame(std::uint8_t fill,
                                                    std::optional<FrameArea> changed) {
  // Removing the const is allowed because the helper creates the frame as a changeable object and
  // nobody else holds it yet.
  auto f = std::const_pointer_cast<platform::Frame>(frame(64, 48, fill));
  f->changed = changed;
  return f;
}

}  // namespace

TEST_F(Capture, CopiesOnlyWhatChangedSinceTheHeldFrameWhileEveryStepIsKnown) {
  platform.list = {{1, 64, 48, {0, 0}}};
  platform.samples = [](int) {
    return std::vector<platform::Sample>{{FrameStatus::complete, changedFrame(1, {}), true}};
  };
  ASSERT_EQ(startFails(), "");
  const auto first = *screen.frameNumber();
  // Areas are x, y, width and height. This one covers 10 to 15 both ways; the next covers x 40 to
  // 70 and y 0 to 8, which goes past the right edge at 64.
  platform.last->deliver({FrameStatus::complete, changedFrame(2, FrameArea{10, 10, 5, 5}), true});
  platform.last->deliver({FrameStatus::complete, changedFrame(3, FrameArea{40, 0, 30, 8}), true});
  const FrameArea whole{0, 0, 64, 48};

  struct Case {
    std::optional<std::uint64_t> held;
    FrameArea want;
  };
  // Clipped to 64 columns, the newest change is 24 wide. Joined with the older one it spans x 10
  // to 64 and y 0 to 15, so the area is 54 by 15.
  const Case cases[] = {
      {first + 2, {}},              // the newest: nothing to copy
      {first + 1, {40, 0, 24, 8}},  // one step, clipped to the frame
      {first, {10, 0, 54, 15}},     // two steps joined
      {first - 1, whole},           // before the stream's first frame
      {std::nullopt, whole},        // unknown contents
      {first + 3, whole},           // a number the screen never gave
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held ? std::to_string(*c.held) : "none");
    // No frame is filled with 0xEE, so a pixel that still has it was not written by the copy.
    std::vector<std::uint8_t> pixels(64 * 48 * 4, 0xEE);
    const auto taken = screen.captureChanges(pixels, 64, 48, c.held);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->number, first + 2);
    EXPECT_EQ(taken->changed, c.want);
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 64; ++x) {
        const bool inside = x >= c.want.x && x < c.want.x + c.want.width && y >= c.want.y &&
                            y < c.want.y + c.want.height;
        // Inside the area each pixel comes from the newest frame, so it is 3 even where only the
        // older step, filled with 2, had changed.
        ASSERT_EQ(pixels[(y * 64 + x) * 4], inside ? 3 : 0xEE) << x << "," << y;
      }
    }
  }

  // A frame passed over (another size) breaks the chain: its change is not known here. Only
  // frames taken are announced to a watcher.
  int announced = 0;
  const std::function<void()> count = [&] { ++announced; };
  EXPECT_TRUE(screen.watchFrames(count));
  const auto before = *screen.frameNumber();
  // This frame gets no number, so the next one taken is `before + 1`. It names a change of one
  // pixel, yet the whole frame is copied, since what the skipped frame changed is missing.
  platform.last->deliver({FrameStatus::complete, frame(32, 32), true});
  platform.last->deliver({FrameStatus::complete, changedFrame(4, FrameArea{0, 0, 1, 1}), true});
  std::vector<std::uint8_t> pixels(64 * 48 * 4);
  EXPECT_EQ(screen.captureChanges(pixels, 64, 48, before)->changed, whole);
  platform.last->deliver({FrameStatus::complete, changedFrame(5, FrameArea{0, 0, 1, 1}), true});
  // Both ends of this step were taken, so the chain holds again and one pixel is enough.
  EXPECT_EQ(screen.captureChanges(pixels, 64, 48, before + 1)->changed, (FrameArea{0, 0, 1, 1}));
  EXPECT_FALSE(screen.captureChanges(pixels, 64, 47, before + 1));
  EXPECT_EQ(announced, 2);
  // An empty function takes the watcher away: the frame delivered next leaves the count at 2.
  EXPECT_TRUE(screen.watchFrames({}));
  platform.last->deliver({FrameStatus::complete, changedFrame(6, FrameArea{0, 0, 1, 1}), true});
  EXPECT_EQ(announced, 2);
  screen.stop();
}
