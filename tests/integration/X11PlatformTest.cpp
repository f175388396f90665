// The X11 platform layer against real X servers the tests start themselves: what the capture
// stream delivers compared with what a test client drew, what XTest input the client sees,
// display modes switched and restored on Xtigervnc (Xvfb can't switch modes), and the
// development server serving a real desktop to libvncclient.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "Process.hpp"
#include "TemporaryLog.hpp"
#include "VncClient.hpp"
#include "XServer.hpp"
#include "platform/linux/AreaScaler.hpp"
#include "platform/linux/X11DisplayModes.hpp"
#include "platform/linux/X11Input.hpp"
#include "platform/linux/X11Screen.hpp"
#include "screen/DisplayModeLease.hpp"

// Xlib's macros (None, Bool, Status) would clash with the headers above, so it comes last.
#include <X11/XKBlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include "XClient.hpp"

namespace {

using namespace std::chrono_literals;

// Frames as a stream delivers them, for the test thread to wait on. A stream read on demand
// is read at each change it tells of, as a session would, into a frame of the test's own.
class Frames {
 public:
  // Before the stream starts: the stream whose reader reads what its samples tell of.
  void follow(platform::CaptureStream* stream) { stream_ = stream; }

  void add(const platform::Sample& sample) {
    std::lock_guard guard(lock_);
    if (sample.image) {
      ++images;
      frames_.push_back(std::make_shared<platform::Frame>(*sample.image));
    }
    if (sample.readable && stream_ && stream_->reader() && stream_->reader()->active()) {
      ++reads;
      const bool all = mirror_.pixels.empty();
      if (const auto read = stream_->reader()->read(all)) {
        const FrameArea a = read->changed;
        if (all) {
          mirror_.width = a.width;
          mirror_.height = a.height;
          mirror_.bytesPerRow = a.width * 4;
          mirror_.pixels.assign(static_cast<std::size_t>(mirror_.bytesPerRow) * a.height, 0);
        }
        for (int y = a.y; y < a.y + a.height; ++y) {
          std::memcpy(mirror_.pixels.data() + static_cast<std::size_t>(y) * mirror_.bytesPerRow +
                          static_cast<std::size_t>(a.x) * 4,
                      read->pixels.at(a.x, y), static_cast<std::size_t>(a.width) * 4);
        }
        mirror_.changed = a;
        mirror_.pointer = stream_->reader()->pointerShape();
        mirror_.pointerAt = stream_->reader()->pointerPosition();
        frames_.push_back(std::make_shared<platform::Frame>(mirror_));
      }
    }
    changed_.notify_all();
  }
  int reads = 0;   // readable samples read
  int images = 0;  // frames delivered whole
  // The frame after the first `seen` ones, waiting up to 5 s for it.
  std::shared_ptr<platform::Frame> after(std::size_t seen) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, 5s, [&] { return frames_.size() > seen; });
    return frames_.size() > seen ? frames_.back() : nullptr;
  }
  // Exactly the frame after the first `seen` ones, waiting up to 5 s for it.
  std::shared_ptr<platform::Frame> at(std::size_t seen) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, 5s, [&] { return frames_.size() > seen; });
    return frames_.size() > seen ? frames_[seen] : nullptr;
  }
  // The first frame `match` accepts, waiting up to 5 s for it.
  std::shared_ptr<platform::Frame> waitFor(
      const std::function<bool(const platform::Frame&)>& match) {
    std::unique_lock guard(lock_);
    std::shared_ptr<platform::Frame> found;
    changed_.wait_for(guard, 5s, [&] {
      for (const auto& f : frames_) {
        if (match(*f)) found = f;
      }
      return found != nullptr;
    });
    return found;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<platform::Frame>> frames_;
  platform::CaptureStream* stream_ = nullptr;
  platform::Frame mirror_;
};

std::uint32_t rgbAt(const platform::Frame& f, int x, int y) {
  const std::uint8_t* p = f.pixels.data() + static_cast<std::size_t>(y) * f.bytesPerRow + x * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

struct Rect {
  int x, y, w, h;
  std::uint32_t rgb;
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

const Rect kPattern[] = {
    {10, 10, 100, 50, 0xff0000}, {200, 100, 64, 64, 0x00ff00}, {400, 300, 120, 90, 0x3366cc}};
constexpr std::uint32_t kBackground = 0x202020;

std::uint32_t patternAt(int x, int y) {
  for (const auto& r : kPattern) {
    if (r.contains(x, y)) return r.rgb;
  }
  return kBackground;
}

// A private Xvfb and a test client whose window covers its screen.
struct Desktop {
  XServer server;
  XClient client;
  explicit Desktop(const std::string& geometry = "640x480")
      : server(XServer::Kind::xvfb, geometry), client(server.name()) {}
  bool ok() const { return client.ok(); }
};

// The pattern over the whole screen and the pointer at (600, 450).
void drawPattern(XClient& client) {
  client.fill(0, 0, client.width(), client.height(), kBackground);
  for (const auto& r : kPattern) client.fill(r.x, r.y, r.w, r.h, r.rgb);
  client.warpPointer(600, 450);
}

// Pixels that differ from the pattern, outside the square of `cursorBox` around (cx, cy).
int mismatches(const platform::Frame& f, int cx, int cy, int cursorBox = 40) {
  int bad = 0;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      if (std::abs(x - cx) < cursorBox && std::abs(y - cy) < cursorBox) continue;
      if (rgbAt(f, x, y) != patternAt(x, y)) ++bad;
    }
  }
  return bad;
}

// Pixels near (cx, cy) that the cursor changed.
int cursorPixels(const platform::Frame& f, int cx, int cy) {
  int changed = 0;
  for (int y = std::max(0, cy - 20); y < std::min(f.height, cy + 20); ++y) {
    for (int x = std::max(0, cx - 20); x < std::min(f.width, cx + 20); ++x) {
      if (rgbAt(f, x, y) != patternAt(x, y)) ++changed;
    }
  }
  return changed;
}

// (That nothing comes while our monitor stays as it is, the two-monitor test below shows.)
TEST(X11Capture, DeliversWhatWasDrawnWithTheCursor) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok()) << "Xvfb did not start";
  auto& server = desktop.server;
  auto& client = desktop.client;
  drawPattern(client);

  X11Screen screen(server.name());
  const auto displays = screen.displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].width, 640);
  EXPECT_EQ(displays[0].height, 480);
  EXPECT_EQ(screen.mainDisplayId(), displays[0].id);
  EXPECT_FALSE(screen.displayAsleep(displays[0].id));

  Frames frames;
  auto stream =
      screen.openStream(displays[0], 640, 480, [&](const platform::Sample& s) { frames.add(s); });
  frames.follow(stream.get());
  stream->start();
  auto first = frames.after(0);
  ASSERT_TRUE(first);
  // Unscaled, the stream is read on demand rather than delivering frames.
  EXPECT_GT(frames.reads, 0);
  ASSERT_EQ(first->width, 640);
  ASSERT_EQ(first->height, 480);
  EXPECT_EQ(mismatches(*first, 600, 450), 0);
  EXPECT_GT(cursorPixels(*first, 600, 450), 10) << "no cursor drawn at the pointer";

  // A change arrives as a new frame.
  client.fill(50, 200, 30, 20, 0xffff00);
  auto changed = frames.after(1);
  ASSERT_TRUE(changed);
  EXPECT_EQ(rgbAt(*changed, 60, 210), 0xffff00u);
  EXPECT_EQ(rgbAt(*changed, 49, 210), kBackground);

  // So does a pointer move, with the cursor drawn at its new place and gone from the old.
  client.fill(50, 200, 30, 20, kBackground);
  client.warpPointer(300, 250);
  auto moved =
      frames.waitFor([](const platform::Frame& f) { return cursorPixels(f, 300, 250) > 10; });
  ASSERT_TRUE(moved);
  EXPECT_GT(cursorPixels(*moved, 300, 250), 10);
  EXPECT_EQ(cursorPixels(*moved, 600, 450), 0);
  EXPECT_EQ(mismatches(*moved, 300, 250), 0);  // the yellow area is background again

  // Left out for a viewer that draws it: the picture alone, the pointer's shape and place
  // apart, and a move makes a frame that changes no pixel.
  EXPECT_TRUE(stream->leavePointerOut(true));
  auto apart = frames.waitFor([](const platform::Frame& f) { return f.pointer != nullptr; });
  ASSERT_TRUE(apart);
  EXPECT_EQ(mismatches(*apart, 0, 0, 0), 0) << "the pointer is still drawn in";
  EXPECT_EQ(apart->pointerAt, (FramePoint{300, 250}));
  EXPECT_GT(apart->pointer->width, 0);
  EXPECT_EQ(apart->pointer->bgra.size(),
            static_cast<std::size_t>(apart->pointer->width) * apart->pointer->height * 4);
  client.warpPointer(100, 400);
  auto quiet = frames.waitFor([](const platform::Frame& f) {
    return f.pointerAt == FramePoint{100, 400};
  });
  ASSERT_TRUE(quiet && quiet->changed);
  EXPECT_TRUE(quiet->changed->empty());
  EXPECT_EQ(mismatches(*quiet, 0, 0, 0), 0);

  EXPECT_TRUE(stream->leavePointerOut(false));
  auto drawn =
      frames.waitFor([](const platform::Frame& f) { return cursorPixels(f, 100, 400) > 10; });
  ASSERT_TRUE(drawn);
  EXPECT_FALSE(drawn->pointer);
  stream->stop();
}

TEST(X11Screen, AScreenSaverCountsAsAsleepAndWakingEndsIt) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok()) << "Xvfb did not start";
  auto& server = desktop.server;
  auto& client = desktop.client;
  X11Screen screen(server.name());
  const auto id = screen.mainDisplayId();
  EXPECT_FALSE(screen.displayAsleep(id));
  XForceScreenSaver(client.display(), ScreenSaverActive);
  XSync(client.display(), False);
  EXPECT_TRUE(screen.displayAsleep(id));
  int result = -1;
  auto assertion = screen.wakeDisplay("Quillmarch screen session", result);
  EXPECT_TRUE(assertion);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(screen.displayAsleep(id));
}

// Declares a RandR monitor without outputs, as a desktop with two screens has them.
Atom addMonitor(::Display* d, const char* name, int x, int width, bool primary) {
  XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
  m->name = XInternAtom(d, name, False);
  m->primary = primary ? True : False;
  m->x = x;
  m->y = 0;
  m->width = width;
  m->height = 480;
  m->mwidth = 160;
  m->mheight = 120;
  XRRSetMonitor(d, DefaultRootWindow(d), m);
  const Atom atom = m->name;
  XRRFreeMonitors(m);
  XSync(d, False);
  return atom;
}

TEST(X11Capture, ThePrimaryMonitorIsTheMainDisplayAndNothingElseMakesFrames) {
  Desktop desktop("1280x480");
  ASSERT_TRUE(desktop.ok()) << "Xvfb did not start";
  auto& server = desktop.server;
  auto& client = desktop.client;
  client.fill(0, 0, 640, 480, 0xff0000);
  client.fill(640, 0, 640, 480, 0x00ff00);
  client.warpPointer(100, 100);  // on the other monitor
  const Atom left = addMonitor(client.display(), "LEFT", 0, 640, false);
  const Atom right = addMonitor(client.display(), "RIGHT", 640, 640, true);

  X11Screen screen(server.name());
  EXPECT_EQ(screen.mainDisplayId(), right);
  std::optional<platform::Display> main, other;
  for (const auto& d : screen.displays()) {
    if (d.id == right) main = d;
    if (d.id == left) other = d;
  }
  ASSERT_TRUE(main);
  ASSERT_TRUE(other);
  EXPECT_EQ(main->origin, (platform::Point{640, 0}));

  Frames frames;
  auto stream =
      screen.openStream(*main, 640, 480, [&](const platform::Sample& s) { frames.add(s); });
  frames.follow(stream.get());
  stream->start();
  auto first = frames.after(0);
  ASSERT_TRUE(first);
  int green = 0;
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) green += rgbAt(*first, x, y) == 0x00ff00u;
  }
  EXPECT_EQ(green, 640 * 480);

  // Two changes on the other monitor, each shown by a stream of that monitor before the next.
  // Every capture stream of the server hears of them at once, and streams deliver at most 15
  // frames a second: once the second has arrived there, a full frame interval has passed since
  // ours heard of the first. A frame ours made of it, or of nothing, would have come by then,
  // on its own, before the frame of the change drawn on ours afterwards (at (10, 10) of the
  // frame), which must be its very next one. (Without the witness, the change on ours would
  // follow too soon and share such a frame.)
  Frames witnessed;
  auto witness =
      screen.openStream(*other, 640, 480, [&](const platform::Sample& s) { witnessed.add(s); });
  witnessed.follow(witness.get());
  witness->start();
  ASSERT_TRUE(witnessed.after(0));
  for (const std::uint32_t rgb : {0x0000ffu, 0xffff00u}) {
    client.fill(10, 10, 50, 50, rgb);
    ASSERT_TRUE(
        witnessed.waitFor([&](const platform::Frame& f) { return rgbAt(f, 20, 20) == rgb; }));
  }
  client.fill(650, 10, 50, 50, 0x0000ff);
  auto changed = frames.at(1);
  ASSERT_TRUE(changed);
  EXPECT_EQ(rgbAt(*changed, 20, 20), 0x0000ffu) << "ours made a frame of nothing";
  witness->stop();
  stream->stop();
}

TEST(X11Capture, ScalesByAveragingAreas) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok()) << "Xvfb did not start";
  auto& server = desktop.server;
  auto& client = desktop.client;
  client.fill(0, 0, 640, 480, 0x000000);
  client.fill(101, 0, 1, 480, 0xffffff);  // a one-pixel line that halving must not lose
  client.fill(300, 200, 100, 100, 0x3366cc);
  client.warpPointer(630, 470);

  X11Screen screen(server.name());
  Frames frames;
  auto stream = screen.openStream(screen.displays().at(0), 320, 240,
                                  [&](const platform::Sample& s) { frames.add(s); });
  stream->start();
  auto frame = frames.after(0);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->width, 320);
  EXPECT_EQ(rgbAt(*frame, 50, 100), 0x808080u);  // half white, half black
  EXPECT_EQ(rgbAt(*frame, 49, 100), 0u);
  EXPECT_EQ(rgbAt(*frame, 175, 125), 0x3366ccu);
  stream->stop();
}

TEST(AreaScaler, AveragesTheCoveredArea) {
  struct Case {
    int sourceWidth, width;
    std::vector<std::uint8_t> source, want;  // one channel of a one-row image
  };
  const Case cases[] = {
      {4, 2, {0, 255, 255, 255}, {128, 255}},
      {3, 2, {0, 90, 180}, {30, 150}},
      {2, 4, {10, 200}, {10, 10, 200, 200}},
      {3, 3, {1, 2, 3}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> source, out(c.want.size() * 4);
    for (auto v : c.source) source.insert(source.end(), {v, v, v, 255});
    AreaScaler scaler(c.sourceWidth, 1, c.width, 1);
    scaler.scale(source.data(), c.sourceWidth * 4, out.data());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(out[i * 4], c.want[i]) << c.sourceWidth << "→" << c.width << " at " << i;
      EXPECT_EQ(out[i * 4 + 3], 255);
    }
  }
}

TEST(X11Input, TheServerSeesPointerButtonsWheelKeysAndText) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok()) << "Xvfb did not start";
  auto& server = desktop.server;
  auto& client = desktop.client;
  std::optional<X11Input> owned(std::in_place, X11Input::Options{server.name()});
  X11Input& input = *owned;
  using platform::MouseButton;
  using platform::MouseEvent;

  input.postMotion(MouseEvent::moved, {123, 45}, MouseButton::left, 0);
  EXPECT_TRUE(client.waitFor([](XEvent& e) {
    return e.type == MotionNotify && e.xmotion.x_root == 123 && e.xmotion.y_root == 45;
  }));

  const struct {
    MouseEvent down, up;
    MouseButton button;
    unsigned number;
  } buttons[] = {{MouseEvent::leftDown, MouseEvent::leftUp, MouseButton::left, 1},
                 {MouseEvent::rightDown, MouseEvent::rightUp, MouseButton::right, 3},
                 {MouseEvent::otherDown, MouseEvent::otherUp, MouseButton::centre, 2}};
  for (const auto& b : buttons) {
    input.postButton(b.down, {200, 100}, b.button, 1, 0);
    EXPECT_TRUE(client.waitFor([&](XEvent& e) {
      return e.type == ButtonPress && e.xbutton.button == b.number && e.xbutton.x_root == 200;
    })) << b.number;
    input.postButton(b.up, {200, 100}, b.button, 1, 0);
    EXPECT_TRUE(client.waitFor(
        [&](XEvent& e) { return e.type == ButtonRelease && e.xbutton.button == b.number; }));
  }

  const struct {
    int vertical, horizontal;
    unsigned button;
  } wheels[] = {{3, 0, 4}, {-3, 0, 5}, {0, 3, 6}, {0, -3, 7}};
  for (const auto& w : wheels) {
    input.postScroll(w.vertical, w.horizontal, 0);
    EXPECT_TRUE(client.waitFor([&](XEvent& e) {
      return e.type == ButtonPress && e.xbutton.button == w.button;
    })) << w.button;
  }

  // Text: on the layout (a), on it with Shift (A), and off it (é, €) through a spare key.
  const struct {
    char32_t character;
    KeySym keysym;
  } texts[] = {{U'a', XK_a}, {U'A', XK_A}, {U'é', XK_eacute}, {U'€', 0x10020AC}};
  for (const auto& t : texts) {
    input.postText(t.character, true);
    input.postText(t.character, false);
    EXPECT_TRUE(client.waitFor([&](XEvent& e) {
      if (e.type != KeyPress) return false;
      char buffer[8];
      KeySym keysym = 0;
      XLookupString(&e.xkey, buffer, sizeof buffer, &keysym, nullptr);
      return keysym == t.keysym;
    })) << static_cast<std::uint32_t>(t.character);
  }
  // Command+C (the viewer's Control+C) arrives as Control+c.
  input.postKey(0x37, true, platform::kCommandFlag);
  input.postKey(0x08, true, platform::kCommandFlag);
  EXPECT_TRUE(client.waitFor([&](XEvent& e) {
    return e.type == KeyPress && (e.xkey.state & ControlMask) &&
           XkbKeycodeToKeysym(client.display(), static_cast<KeyCode>(e.xkey.keycode), 0, 0) == XK_c;
  }));
  input.postKey(0x08, false, platform::kCommandFlag);
  input.postKey(0x37, false, 0);

  // The spare keys are given back when the input goes away.
  ASSERT_NE(XKeysymToKeycode(client.display(), XK_eacute), 0);
  owned.reset();
  client.waitFor([&](XEvent& e) {
    return e.type == MappingNotify && XKeysymToKeycode(client.display(), XK_eacute) == 0;
  });
  EXPECT_EQ(XKeysymToKeycode(client.display(), XK_eacute), 0);
}

// A stream read on demand at the monitor's size goes back to delivering frames, scaled to its
// own size, once the monitor takes another size.
TEST(X11Capture, AStreamReadOnDemandDeliversScaledFramesOnceTheMonitorIsResized) {
  TemporaryLog log("x11-resized");
  XServer server(XServer::Kind::tigervnc, "1920x1080");
  ASSERT_FALSE(server.name().empty()) << "Xtigervnc did not start";
  X11Screen screen(server.name());
  const auto display = screen.displays().at(0);
  Frames frames;
  auto stream =
      screen.openStream(display, 1920, 1080, [&](const platform::Sample& s) { frames.add(s); });
  frames.follow(stream.get());
  stream->start();
  ASSERT_TRUE(frames.after(0));
  ASSERT_TRUE(stream->reader() && stream->reader()->active());
  EXPECT_EQ(frames.images, 0);

  X11DisplayModes modes(server.name());
  auto lease = DisplayModeLease::apply(modes, display.id, *AgentDisplay::Viewport::make(1300, 800),
                                       log.sink());
  ASSERT_TRUE(lease);
  ASSERT_NE(modes.current(display.id)->width, 1920);
  const auto scaled = frames.waitFor([&](const platform::Frame&) { return frames.images > 0; });
  ASSERT_TRUE(scaled);
  EXPECT_FALSE(stream->reader()->active());
  EXPECT_EQ(scaled->width, 1920);
  EXPECT_EQ(scaled->height, 1080);
  lease->restore(modes);
  stream->stop();
}

TEST(X11DisplayModes, AppliesTheFittingModeAndRestoresTheOriginal) {
  TemporaryLog log("x11-modes");
  XServer server(XServer::Kind::tigervnc, "1920x1080");
  ASSERT_FALSE(server.name().empty()) << "Xtigervnc did not start";
  X11Screen screen(server.name());
  const auto display = screen.displays().at(0);
  X11DisplayModes modes(server.name());
  const auto all = modes.all(display.id);
  ASSERT_FALSE(all.empty());
  const auto original = modes.current(display.id);
  ASSERT_TRUE(original);
  EXPECT_EQ(original->width, 1920);
  EXPECT_EQ(original->height, 1080);

  const auto viewport = AgentDisplay::Viewport::make(1300, 800);
  std::vector<AgentDisplay::Mode> candidates;
  for (const auto& m : all) candidates.push_back({m.width, m.height, m.pixelWidth});
  const auto index = AgentDisplay::modeIndex(candidates, *viewport);
  ASSERT_TRUE(index);

  auto lease = DisplayModeLease::apply(modes, display.id, *viewport, log.sink());
  ASSERT_TRUE(lease);
  const auto applied = modes.current(display.id);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->width, all[*index].width);
  EXPECT_EQ(applied->height, all[*index].height);
  EXPECT_EQ(screen.displays().at(0).width, all[*index].width);

  lease->restore(modes);
  const auto& chosen = all[*index];
  EXPECT_TRUE(log.has("Auto resolution: 1920x1080 -> " + std::to_string(chosen.width) + "x" +
                      std::to_string(chosen.height) + ", viewer 1300x800."));
  EXPECT_TRUE(log.has("Auto resolution: restore 1920x1080, status 0."));
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(modes.current(display.id), original);
  EXPECT_EQ(screen.displays().at(0).width, 1920);
}

// rfb-testserver serving the X display `name`, with a libvncclient viewer connected to it.
struct ServedDesktop {
  Process process;
  std::unique_ptr<VncClient> viewer;
  std::string failure;

  ServedDesktop(const std::string& name, std::vector<std::string> options)
      : process((setenv("DISPLAY", name.c_str(), 1), arguments(std::move(options)))) {
    const std::string first = process.line();
    const std::string prefix = "listening on 127.0.0.1:";
    if (first.rfind(prefix, 0) != 0) {
      failure = "rfb-testserver said: " + first;
      return;
    }
    viewer =
        std::make_unique<VncClient>(std::stoi(first.substr(prefix.size())), "zlib", true, 8, 4);
  }

  // The lines the server printed since it announced itself, up to the first that begins with
  // `last` (which must come, or the read waits for the server's end).
  std::vector<std::string> printedUntil(const std::string& last) {
    std::vector<std::string> lines;
    for (std::string line = process.line(); !line.empty(); line = process.line()) {
      lines.push_back(line);
      if (line.rfind(last, 0) == 0) break;
    }
    return lines;
  }

  static std::vector<std::string> arguments(std::vector<std::string> options) {
    std::vector<std::string> all{RFB_TESTSERVER, "--port", "0", "--screen", "x11"};
    all.insert(all.end(), options.begin(), options.end());
    return all;
  }
};

TEST(X11TestServer, ServesTheRealDesktopAndTakesItsInput) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok()) << "Xvfb did not start";
  auto& server = desktop.server;
  auto& client = desktop.client;
  drawPattern(client);

  ServedDesktop served(server.name(), {});
  ASSERT_TRUE(served.viewer && served.viewer->connected()) << served.failure;
  VncClient& viewer = *served.viewer;
  ASSERT_EQ(viewer.size(), (FrameSize{640, 480}));

  // The viewer's picture matches the drawing (32-bit, so it is the capture itself).
  EXPECT_TRUE(viewer.pumpUntil([&] {
    // The viewer keeps red in the low byte; turn its pixels into ours to compare.
    auto fb = viewer.framebuffer();
    for (std::size_t i = 0; i + 3 < fb.size(); i += 4) std::swap(fb[i], fb[i + 2]);
    platform::Frame f{640, 480, 640 * 4, true, fb};
    return mismatches(f, 600, 450) == 0;
  }));
  SendPointerEvent(viewer.raw(), 100, 120, 0);
  EXPECT_TRUE(client.waitFor([](XEvent& e) {
    return e.type == MotionNotify && e.xmotion.x_root == 100 && e.xmotion.y_root == 120;
  }));
}

}  // namespace

namespace {

TEST(X11TestServer, ScalesToTheAskedHeightAndMapsThePointerBack) {
  Desktop desktop("1280x720");
  ASSERT_TRUE(desktop.ok()) << "Xvfb did not start";
  auto& server = desktop.server;
  auto& client = desktop.client;
  client.fill(0, 0, 1280, 720, 0x336699);

  ServedDesktop served(server.name(), {"--max-height", "480"});
  ASSERT_TRUE(served.viewer && served.viewer->connected()) << served.failure;
  VncClient& viewer = *served.viewer;
  EXPECT_EQ(viewer.size(), (FrameSize{853, 480}));
  // The server printed its screen's log lines before it served the viewer; the line of the
  // first frame ends a start that worked.
  const auto printed = served.printedUntil("Screen capture first frame ready at ");
  const auto has = [&](const std::string& line) {
    return std::find(printed.begin(), printed.end(), line) != printed.end();
  };
  EXPECT_TRUE(has("Screen helper uid " + std::to_string(getuid()) +
                  ": display 1280x720, stream 853x480, input true."));
  EXPECT_TRUE(has("Screen capture first frame ready at 853x480."));

  // The last framebuffer pixel is the last screen pixel.
  SendPointerEvent(viewer.raw(), 852, 479, 0);
  EXPECT_TRUE(client.waitFor([](XEvent& e) {
    return e.type == MotionNotify && e.xmotion.x_root == 1279 && e.xmotion.y_root == 719;
  }));
}

}  // namespace
