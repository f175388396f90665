#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TestPattern.hpp"
#include "WaylandSession.hpp"
#include "platform/linux/wayland/Bus.hpp"
#include "platform/linux/wayland/MutterDesktop.hpp"
#include "platform/linux/wayland/PipeWireStream.hpp"

namespace {

using platform::FrameStatus;
using platform::Sample;

// The samples a stream delivered, for a test to wait on.
class Samples {
 public:
  std::function<void(const Sample&)> sink() {
    return [this](const Sample& s) {
      {
        std::lock_guard guard(lock_);
        got_.push_back(s);
      }
      arrived_.notify_all();
    };
  }

  // The first sample from the `from`th on that `wanted` accepts; nothing within the bound.
  std::optional<Sample> waitFor(const std::function<bool(const Sample&)>& wanted,
                                std::size_t from = 0) {
    std::unique_lock guard(lock_);
    std::optional<Sample> found;
    arrived_.wait_for(guard, kSessionBound, [&] {
      for (std::size_t i = from; i < got_.size() && !found; ++i) {
        if (wanted(got_[i])) found = got_[i];
      }
      return found.has_value();
    });
    return found;
  }

  std::optional<Sample> firstFrame() {
    return waitFor([](const Sample& s) { return s.image && !s.image->pixels.empty(); });
  }

  std::size_t count() {
    std::lock_guard guard(lock_);
    return got_.size();
  }

  long countOf(const std::function<bool(const Sample&)>& wanted) {
    std::lock_guard guard(lock_);
    return std::count_if(got_.begin(), got_.end(), wanted);
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<Sample> got_;
};

// A test's own connection to the desktop's session bus, which it may hand to the desktop.
std::shared_ptr<wayland::Bus> testBus() { return wayland::Bus::openSession(); }

// The remote desktop sessions Mutter has open, by their object paths.
std::vector<std::string> remoteDesktopSessions(wayland::Bus& bus) {
  const std::string root = "/org/gnome/Mutter/RemoteDesktop/Session";
  std::string xml;
  bus.call("org.gnome.Mutter.RemoteDesktop", root, "org.freedesktop.DBus.Introspectable",
           "Introspect", {}, [&](sd_bus_message* m) {
             const char* text = nullptr;
             if (sd_bus_message_read(m, "s", &text) >= 0 && text) xml = text;
           });
  std::vector<std::string> paths;
  const std::regex child("<node name=\"([A-Za-z0-9_]+)\"");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), child); it != std::sregex_iterator();
       ++it) {
    paths.push_back(root + "/" + (*it)[1].str());
  }
  return paths;
}

class MutterTest : public testing::Test {
 protected:
  explicit MutterTest(MutterOptions options = {}) : session_(options) {}

  void SetUp() override {
    WAYLAND_SESSION_OR_SKIP(session_);
    inside_ = session_.enter();
    options_.log = [this](const std::string& line) {
      std::lock_guard guard(logLock_);
      log_.push_back(line);
    };
  }

  std::vector<std::string> log() {
    std::lock_guard guard(logLock_);
    return log_;
  }

  // The desktop's one display.
  platform::Display display(desktop::Desktop& desktop) {
    const auto displays = desktop.screen().displays();
    EXPECT_EQ(1u, displays.size());
    return displays.empty() ? platform::Display{} : displays.front();
  }

  MutterSession session_;
  std::unique_ptr<WaylandSession::Entered> inside_;
  desktop::Options options_;
  std::mutex logLock_;
  std::vector<std::string> log_;
};

// A session bus without Mutter on it (another desktop's): no Mutter desktop, and the log says
// why.
TEST(MutterAbsentTest, OpensNothingOnASessionBusWithoutMutter) {
  SessionChild bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {});
  ASSERT_TRUE(bus.started());
  const auto address = bus.line();
  ASSERT_TRUE(address);
  WaylandSession::Entered inside({{"DBUS_SESSION_BUS_ADDRESS", *address}});
  std::vector<std::string> lines;
  desktop::Options options;
  options.log = [&](const std::string& line) { lines.push_back(line); };
  EXPECT_EQ(nullptr, wayland::openMutter(options));
  EXPECT_EQ(std::vector<std::string>{"Mutter's remote desktop is not on the session bus."}, lines);
}

// The display and its modes come from Mutter's monitor configuration, at the size the desktop
// runs at, and its current mode can be set again as a temporary configuration.
class MutterDisplayTest : public MutterTest {
 protected:
  MutterDisplayTest() : MutterTest(MutterOptions{.width = 1024, .height = 768}) {}
};

TEST_F(MutterDisplayTest, ListsTheMonitorAsTheMainDisplayWithItsModes) {
  auto desktop = wayland::openMutter(options_);
  ASSERT_TRUE(desktop) << testing::PrintToString(log());
  EXPECT_EQ("mutter", desktop->name());
  const auto shown = display(*desktop);
  EXPECT_NE(0u, shown.id);
  EXPECT_EQ(1024, shown.width);
  EXPECT_EQ(768, shown.height);
  EXPECT_EQ(shown.id, desktop->screen().mainDisplayId());
  EXPECT_FALSE(desktop->screen().displayAsleep(shown.id));
  // Switched off (as the shell's idle watch does), then woken.
  testBus()->call("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                  "org.freedesktop.DBus.Properties", "Set", [](sd_bus_message* m) {
                    sd_bus_message_append(m, "ssv", "org.gnome.Mutter.DisplayConfig",
                                          "PowerSaveMode", "i", 3);
                  });
  EXPECT_TRUE(desktop->screen().displayAsleep(shown.id));
  int woken = -1;
  EXPECT_TRUE(desktop->screen().wakeDisplay("test", woken));
  EXPECT_EQ(0, woken) << testing::PrintToString(log());
  EXPECT_FALSE(desktop->screen().displayAsleep(shown.id));

  // The same monitor keeps its id on another connection.
  auto again = wayland::openMutter(options_);
  ASSERT_TRUE(again);
  EXPECT_EQ(shown.id, display(*again).id);

  const auto modes = desktop->modes().all(shown.id);
  ASSERT_FALSE(modes.empty());
  const auto current = desktop->modes().current(shown.id);
  ASSERT_TRUE(current);
  EXPECT_EQ(1024, current->width);
  EXPECT_EQ(768, current->height);
  EXPECT_NE(std::find(modes.begin(), modes.end(), *current), modes.end());
  EXPECT_EQ(0, desktop->modes().set(shown.id, *current)) << testing::PrintToString(log());
  EXPECT_TRUE(desktop->modes().all(shown.id + 1).empty());
  EXPECT_FALSE(desktop->modes().current(shown.id + 1));
}

TEST_F(MutterTest, AStreamAtAnySizeDeliversFramesOfThatSize) {
  auto desktop = wayland::openMutter(options_);
  ASSERT_TRUE(desktop) << testing::PrintToString(log());
  const auto shown = display(*desktop);
  const struct { int width, height; } sizes[] = {{1280, 800}, {640, 400}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    Samples samples;
    auto stream = desktop->screen().openStream(shown, size.width, size.height, samples.sink());
    ASSERT_NO_THROW(stream->start()) << testing::PrintToString(log());
    const auto first = samples.firstFrame();
    ASSERT_TRUE(first) << testing::PrintToString(log());
    EXPECT_EQ(size.width, first->image->width);
    EXPECT_EQ(size.height, first->image->height);
    stream->stop();
  }
}

// The shell's stop control ends the remote desktop session inside Mutter, which says so with
// the session's Closed signal: the stream then tells its consumer it stopped.
TEST_F(MutterTest, TheSessionEndingInMutterStopsTheStream) {
  auto bus = testBus();
  auto desktop = wayland::openMutter(options_, bus);
  ASSERT_TRUE(desktop) << testing::PrintToString(log());
  Samples samples;
  auto stream = desktop->screen().openStream(display(*desktop), 1280, 800, samples.sink());
  ASSERT_NO_THROW(stream->start()) << testing::PrintToString(log());
  ASSERT_TRUE(samples.firstFrame());
  const auto stopped = [](const Sample& s) { return s.status == FrameStatus::stopped; };
  EXPECT_EQ(0, samples.countOf(stopped));

  const auto sessions = remoteDesktopSessions(*bus);
  ASSERT_EQ(1u, sessions.size());
  bus->call("org.gnome.Mutter.RemoteDesktop", sessions.front(),
            "org.gnome.Mutter.RemoteDesktop.Session", "Stop");
  EXPECT_TRUE(samples.waitFor(stopped));
  stream->stop();
  EXPECT_EQ(1, samples.countOf(stopped));
  // Nothing of the session is left over.
  EXPECT_TRUE(remoteDesktopSessions(*bus).empty());
}

// The colour of a frame's pixel as 0xRRGGBB.
std::uint32_t colourOf(const platform::Frame& frame, int x, int y) {
  const std::uint8_t* p = frame.pixels.data() + static_cast<std::size_t>(y) * frame.bytesPerRow +
                          static_cast<std::size_t>(x) * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// Where a frame differs from what `expected` says, as one box (empty when nowhere).
FrameArea differences(const platform::Frame& frame,
                      const std::function<std::uint32_t(int, int)>& expected) {
  FrameArea box;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      if (colourOf(frame, x, y) != expected(x, y)) box = box.join({x, y, 1, 1});
    }
  }
  return box;
}

bool covers(const FrameArea& outer, const FrameArea& inner) {
  return outer.x <= inner.x && outer.y <= inner.y &&
         outer.x + outer.width >= inner.x + inner.width &&
         outer.y + outer.height >= inner.y + inner.height;
}

// The pointer Mutter draws into the pictures is the only thing that may differ from the
// window: at most this big.
constexpr int kPointerSide = 64;

bool onlyThePointerDiffers(const FrameArea& box) {
  return box.width <= kPointerSide && box.height <= kPointerSide;
}

// The first frame that shows the whole test window. Mutter zooms and fades a new window in, so
// until its animation is over, the window is neither all there nor where it will be.
std::optional<Sample> windowShown(Samples& samples) {
  return samples.waitFor([&](const Sample& s) {
    return s.image && s.image->width == 1280 && s.image->height == 800 &&
           onlyThePointerDiffers(differences(*s.image, testpattern::colourAt));
  });
}

// Through our own desktop: the stream shows the window pixel for pixel (but for the pointer),
// and a change the window makes arrives as a frame whose changed area covers it.
TEST_F(MutterTest, FramesShowTheWindowPixelForPixelAndItsChanges) {
  auto window = session_.start({WL_TESTWINDOW});
  ASSERT_EQ("ready 1280 800", window->lineStartingWith("ready ").value_or("no ready line"));
  auto desktop = wayland::openMutter(options_);
  ASSERT_TRUE(desktop) << testing::PrintToString(log());
  Samples samples;
  auto stream = desktop->screen().openStream(display(*desktop), 1280, 800, samples.sink());
  ASSERT_NO_THROW(stream->start()) << testing::PrintToString(log());
  ASSERT_TRUE(windowShown(samples)) << testing::PrintToString(log());

  const FrameArea filled{100, 120, 50, 40};
  const std::size_t before = samples.count();
  ASSERT_TRUE(window->send("fill 3366CC 100 120 50 40"));
  ASSERT_TRUE(window->lineStartingWith("filled "));
  auto inFill = [&](int x, int y) {
    return x >= filled.x && x < filled.x + filled.width && y >= filled.y &&
           y < filled.y + filled.height;
  };
  const auto changed = samples.waitFor(
      [&](const Sample& s) {
        return s.image && colourOf(*s.image, 100, 120) == 0x3366CC &&
               colourOf(*s.image, 149, 159) == 0x3366CC;
      },
      before);
  ASSERT_TRUE(changed);
  const auto rest = differences(*changed->image, [&](int x, int y) {
    return inFill(x, y) ? 0x3366CCu : testpattern::colourAt(x, y);
  });
  EXPECT_TRUE(onlyThePointerDiffers(rest));
  ASSERT_TRUE(changed->image->changed);
  EXPECT_TRUE(covers(*changed->image->changed, filled))
      << changed->image->changed->x << "," << changed->image->changed->y << " "
      << changed->image->changed->width << "x" << changed->image->changed->height;
  stream->stop();
}

// The pointer shows in the frames where input moved it. The test window hides the pointer, as
// a client that sets none does, so this runs on the empty desktop: against its first frame, a
// frame then differs around the new place, and elsewhere at most where the pointer was before.
TEST_F(MutterTest, ThePointerShowsWhereInputMovedIt) {
  auto desktop = wayland::openMutter(options_);
  ASSERT_TRUE(desktop) << testing::PrintToString(log());
  Samples samples;
  auto stream = desktop->screen().openStream(display(*desktop), 1280, 800, samples.sink());
  ASSERT_NO_THROW(stream->start()) << testing::PrintToString(log());
  const auto first = samples.firstFrame();
  ASSERT_TRUE(first);
  for (const platform::Point at : {platform::Point{300, 200}, platform::Point{900, 600}}) {
    SCOPED_TRACE(std::to_string(at.x) + "," + std::to_string(at.y));
    const std::size_t before = samples.count();
    desktop->input().postMotion(platform::MouseEvent::moved, at, platform::MouseButton::left, 0);
    FrameArea there, elsewhere;
    const auto shown = samples.waitFor(
        [&](const Sample& s) {
          if (!s.image) return false;
          there = elsewhere = {};
          for (int y = 0; y < 800; ++y) {
            for (int x = 0; x < 1280; ++x) {
              if (colourOf(*s.image, x, y) == colourOf(*first->image, x, y)) continue;
              const bool near =
                  std::abs(x - at.x) <= kPointerSide && std::abs(y - at.y) <= kPointerSide;
              (near ? there : elsewhere) = (near ? there : elsewhere).join({x, y, 1, 1});
            }
          }
          return !there.empty() && onlyThePointerDiffers(elsewhere);
        },
        before);
    EXPECT_TRUE(shown) << "near: " << there.x << "," << there.y << " " << there.width << "x"
                       << there.height << "; elsewhere: " << elsewhere.x << "," << elsewhere.y
                       << " " << elsewhere.width << "x" << elsewhere.height;
  }
  stream->stop();
}

// Through our own desktop's input, once its stream runs: a click lands where it was posted,
// keys and typed text (a capital and a symbol among it) reach the window, and the wheel turns.
TEST_F(MutterTest, ClicksKeysAndTextReachTheWindow) {
  auto window = session_.start({WL_TESTWINDOW});
  ASSERT_EQ("ready 1280 800", window->lineStartingWith("ready ").value_or("no ready line"));
  auto desktop = wayland::openMutter(options_);
  ASSERT_TRUE(desktop) << testing::PrintToString(log());
  auto& input = desktop->input();
  using platform::MouseButton;
  using platform::MouseEvent;
  // No session yet: dropped, and nothing breaks.
  input.postButton(MouseEvent::leftDown, {10, 10}, MouseButton::left, 1, 0);
  input.postButton(MouseEvent::leftUp, {10, 10}, MouseButton::left, 1, 0);

  Samples samples;
  auto stream = desktop->screen().openStream(display(*desktop), 1280, 800, samples.sink());
  ASSERT_NO_THROW(stream->start()) << testing::PrintToString(log());
  ASSERT_TRUE(windowShown(samples));

  input.postButton(MouseEvent::rightDown, {200, 150}, MouseButton::right, 1, 0);
  input.postButton(MouseEvent::rightUp, {200, 150}, MouseButton::right, 1, 0);
  EXPECT_EQ("button 200 150 273 1", window->lineStartingWith("button ").value_or("nothing"));
  EXPECT_EQ("button 200 150 273 0", window->lineStartingWith("button ").value_or("nothing"));

  for (const char32_t c : std::u32string(U"Hi!")) {
    input.postText(c, true);
    input.postText(c, false);
  }
  for (const char* line : {"key H", "key i", "key !"}) {
    EXPECT_EQ(line, window->lineStartingWith("key ").value_or("nothing"));
  }
  input.postKey(0x24, true, 0);  // Return
  input.postKey(0x24, false, 0);
  EXPECT_EQ("keysym Return", window->lineStartingWith("keysym ").value_or("nothing"));

  input.postScroll(1, 0, 0);  // one line up
  EXPECT_EQ("axis-discrete vertical -1",
            window->lineStartingWith("axis-discrete ").value_or("nothing"));
  stream->stop();
}

// What a client of Mutter's pastes: the clipboard's text as a second remote desktop session
// (the test's own) reads it; nothing when there is none.
std::optional<std::string> paste(wayland::Bus& bus, const std::string& session) {
  int fd = -1;
  try {
    bus.call(
        "org.gnome.Mutter.RemoteDesktop", session, "org.gnome.Mutter.RemoteDesktop.Session",
        "SelectionRead",
        [](sd_bus_message* m) { sd_bus_message_append(m, "s", "text/plain;charset=utf-8"); },
        [&](sd_bus_message* m) {
          int borrowed = -1;
          if (sd_bus_message_read(m, "h", &borrowed) >= 0) {
            fd = fcntl(borrowed, F_DUPFD_CLOEXEC, 0);
          }
        });
  } catch (const wayland::BusError&) {
    return std::nullopt;  // no owner yet
  }
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Clipboard text from the viewer becomes the desktop's clipboard once a session runs (before,
// it goes the program's own way), and other clients paste it from there.
TEST_F(MutterTest, ClipboardTextIsWhatTheDesktopPastes) {
  std::vector<std::string> handedOver;
  options_.clipboard = [&](const std::string& text) { handedOver.push_back(text); };
  auto desktop = wayland::openMutter(options_);
  ASSERT_TRUE(desktop) << testing::PrintToString(log());
  desktop->input().setClipboard("before");
  EXPECT_EQ(std::vector<std::string>{"before"}, handedOver);

  Samples samples;
  auto stream = desktop->screen().openStream(display(*desktop), 1280, 800, samples.sink());
  ASSERT_NO_THROW(stream->start()) << testing::PrintToString(log());
  const std::string text = "Grüße, 1 < 2!";
  desktop->input().setClipboard(text);
  EXPECT_EQ(std::vector<std::string>{"before"}, handedOver);

  auto bus = testBus();
  std::string reader;
  bus->call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
            "org.gnome.Mutter.RemoteDesktop", "CreateSession", {}, [&](sd_bus_message* m) {
              const char* path = nullptr;
              ASSERT_GE(sd_bus_message_read(m, "o", &path), 0);
              reader = path;
            });
  bus->call("org.gnome.Mutter.RemoteDesktop", reader, "org.gnome.Mutter.RemoteDesktop.Session",
            "Start");
  bus->call("org.gnome.Mutter.RemoteDesktop", reader, "org.gnome.Mutter.RemoteDesktop.Session",
            "EnableClipboard", [](sd_bus_message* m) { sd_bus_message_append(m, "a{sv}", 0); });
  std::optional<std::string> pasted;
  const auto until = std::chrono::steady_clock::now() + kSessionBound;
  while (pasted != text && std::chrono::steady_clock::now() < until) {
    pasted = paste(*bus, reader);
    if (pasted != text) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(text, pasted.value_or("nothing")) << testing::PrintToString(log());
  bus->call("org.gnome.Mutter.RemoteDesktop", reader, "org.gnome.Mutter.RemoteDesktop.Session",
            "Stop");
  stream->stop();
}

// A screen cast of the monitor on the test's own connection (as Mutter's own clients start
// one): its session, and the PipeWire node it names (0 when none came).
struct Cast {
  std::string session;
  std::uint32_t node = 0;
};

Cast startCast(wayland::Bus& bus, std::uint32_t cursorMode) {
  Cast cast;
  std::string stream;
  auto readPath = [](std::string& into) {
    return [&into](sd_bus_message* m) {
      const char* path = nullptr;
      if (sd_bus_message_read(m, "o", &path) >= 0 && path) into = path;
    };
  };
  bus.call(
      "org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
      "CreateSession", [](sd_bus_message* m) { sd_bus_message_append(m, "a{sv}", 0); },
      readPath(cast.session));
  bus.call(
      "org.gnome.Mutter.ScreenCast", cast.session, "org.gnome.Mutter.ScreenCast.Session",
      "RecordMonitor",
      [&](sd_bus_message* m) {
        sd_bus_message_append(m, "sa{sv}", "", 1, "cursor-mode", "u", cursorMode);
      },
      readPath(stream));
  std::mutex lock;
  std::condition_variable added;
  std::optional<std::uint32_t> node;
  auto match = bus.subscribe({}, stream, "org.gnome.Mutter.ScreenCast.Stream",
                             "PipeWireStreamAdded", [&](sd_bus_message* m) {
                               std::uint32_t id = 0;
                               sd_bus_message_read(m, "u", &id);
                               std::lock_guard guard(lock);
                               node = id;
                               added.notify_all();
                             });
  bus.call("org.gnome.Mutter.ScreenCast", cast.session, "org.gnome.Mutter.ScreenCast.Session",
           "Start");
  std::unique_lock guard(lock);
  if (added.wait_for(guard, kSessionBound, [&] { return node.has_value(); })) cast.node = *node;
  return cast;
}

// A PipeWire stream of a screen cast alone: its pictures reach the feed, and the node going
// away (the cast stopped) ends the feed; a node that is not there can't be started.
TEST_F(MutterTest, APipeWireStreamFeedsPicturesUntilItsNodeGoesAway) {
  auto bus = testBus();
  const auto cast = startCast(*bus, 0);
  ASSERT_NE(0u, cast.node);
  const auto node = std::optional<std::uint32_t>(cast.node);
  const auto castSession = cast.session;

  Samples samples;
  wayland::FrameFeed feed(640, 400, samples.sink());
  wayland::PipeWireStream missing(-1, *node + 1000, feed);
  EXPECT_THROW(missing.start(), platform::CaptureError);

  wayland::PipeWireStream stream(-1, *node, feed);
  ASSERT_NO_THROW(stream.start());
  const auto first = samples.firstFrame();
  ASSERT_TRUE(first);
  EXPECT_EQ(640, first->image->width);

  bus->call("org.gnome.Mutter.ScreenCast", castSession, "org.gnome.Mutter.ScreenCast.Session",
            "Stop");
  EXPECT_TRUE(samples.waitFor([](const Sample& s) { return s.status == FrameStatus::stopped; }));
  stream.stop();
  feed.stop();
}

// The pointer as a stream's metadata is drawn into the frames as the compositor itself draws it
// into the pictures: the same frames, where a cast that hides the pointer shows none.
TEST_F(MutterTest, APointerSentAsMetadataIsDrawnIn) {
  auto bus = testBus();
  // The pointer shows once a pointing device moved it: the test's own remote desktop's.
  std::string pointing;
  bus->call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
            "org.gnome.Mutter.RemoteDesktop", "CreateSession", {}, [&](sd_bus_message* m) {
              const char* path = nullptr;
              if (sd_bus_message_read(m, "o", &path) >= 0 && path) pointing = path;
            });
  bus->call("org.gnome.Mutter.RemoteDesktop", pointing, "org.gnome.Mutter.RemoteDesktop.Session",
            "Start");
  for (const double step : {100.0, 50.0}) {
    bus->call("org.gnome.Mutter.RemoteDesktop", pointing, "org.gnome.Mutter.RemoteDesktop.Session",
              "NotifyPointerMotionRelative",
              [&](sd_bus_message* m) { sd_bus_message_append(m, "dd", step, step); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::optional<Sample> first[3];  // by cursor mode: hidden, drawn in, metadata
  std::vector<std::unique_ptr<Samples>> samples;
  std::vector<std::unique_ptr<wayland::FrameFeed>> feeds;
  std::vector<std::unique_ptr<wayland::PipeWireStream>> streams;
  for (std::uint32_t mode = 0; mode < 3; ++mode) {
    const auto cast = startCast(*bus, mode);
    ASSERT_NE(0u, cast.node);
    samples.push_back(std::make_unique<Samples>());
    feeds.push_back(std::make_unique<wayland::FrameFeed>(1280, 800, samples.back()->sink()));
    streams.push_back(std::make_unique<wayland::PipeWireStream>(-1, cast.node, *feeds.back()));
    ASSERT_NO_THROW(streams.back()->start());
    first[mode] = samples.back()->firstFrame();
    ASSERT_TRUE(first[mode]);
  }
  const auto pointer =
      differences(*first[1]->image, [&](int x, int y) { return colourOf(*first[0]->image, x, y); });
  ASSERT_FALSE(pointer.empty());
  EXPECT_TRUE(onlyThePointerDiffers(pointer));
  // Blending may round differently, by a step or two of a channel.
  int far = 0;
  for (int y = 0; y < 800; ++y) {
    for (int x = 0; x < 1280; ++x) {
      const auto a = colourOf(*first[1]->image, x, y), b = colourOf(*first[2]->image, x, y);
      for (int shift = 0; shift < 24; shift += 8) {
        if (std::abs(static_cast<int>((a >> shift) & 0xFF) -
                     static_cast<int>((b >> shift) & 0xFF)) > 2) {
          ++far;
          break;
        }
      }
    }
  }
  EXPECT_EQ(0, far);
  for (auto& stream : streams) stream->stop();
  for (auto& feed : feeds) feed->stop();
}

}  // namespace
