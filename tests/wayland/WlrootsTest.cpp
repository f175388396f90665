// The wlroots desktop against a headless sway that the tests start as an unprivileged user,
// each test its own: frames of a known screen, input reaching a window, the end of the
// compositor ending the stream; and the keymap the virtual keyboard brings, compiled by
// libxkbcommon as the compositor compiles it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "ScopedEnvironment.hpp"
#include "TestPattern.hpp"
#include "WaylandSession.hpp"
#include "platform/linux/X11Input.hpp"
#include "platform/linux/wayland/WlrootsClient.hpp"
#include "platform/linux/wayland/WlrootsDesktop.hpp"
#include "platform/linux/wayland/WlrootsKeymap.hpp"

namespace {

// The background the test desktop shows.
constexpr std::uint32_t kBackground = 0x2a4d6e;

// The test desktop, which a test may also end.
class Sway : public SwaySession {
 public:
  Sway() : SwaySession({.width = 640, .height = 480, .background = "2a4d6e"}) {}
  void kill() { stopAll(); }
};

// The samples a stream delivers, for waiting on.
class Samples {
 public:
  std::function<void(const platform::Sample&)> sink() {
    return [this](const platform::Sample& s) {
      std::lock_guard guard(lock_);
      all_.push_back(s);
      changed_.notify_all();
    };
  }
  // The first sample from `from` on that `want` accepts.
  std::optional<platform::Sample> waitFor(const std::function<bool(const platform::Sample&)>& want,
                                          std::size_t from = 0) {
    std::unique_lock guard(lock_);
    std::optional<platform::Sample> found;
    changed_.wait_for(guard, kSessionBound, [&] {
      for (std::size_t i = from; i < all_.size(); ++i) {
        if (want(all_[i])) {
          found = all_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t count() {
    std::lock_guard guard(lock_);
    return all_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<platform::Sample> all_;
};

bool isPicture(const platform::Sample& s) {
  return s.image && s.status == platform::FrameStatus::complete;
}

class WlrootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WAYLAND_SESSION_OR_SKIP(sway_);
    inside_ = sway_.enter();
    desktop::Options options;
    options.log = [this](const std::string& line) { log_.push_back(line); };
    desktop_ = wayland::openWlroots(options);
    ASSERT_TRUE(desktop_);
  }

  // The test window, fullscreen on the output, once it shows its pattern.
  std::unique_ptr<SessionChild> window() {
    auto child = sway_.start({WL_TESTWINDOW});
    EXPECT_EQ(child->lineStartingWith("ready ").value_or("no ready line"), "ready 640 480");
    return child;
  }

  Sway sway_;
  std::unique_ptr<WaylandSession::Entered> inside_;
  std::vector<std::string> log_;
  std::unique_ptr<desktop::Desktop> desktop_;
};

// Compares a frame with the expected colour of each pixel (0xRRGGBB) outside a box around
// the pointer; returns where the first difference is, if any.
std::optional<std::string> differs(const platform::Frame& f, platform::Point pointer,
                                   const std::function<std::uint32_t(int, int)>& expected) {
  int wrong = 0;
  std::string first;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      if (x >= pointer.x - 32 && x < pointer.x + 64 && y >= pointer.y - 32 && y < pointer.y + 64) {
        continue;
      }
      const std::uint8_t* p = f.pixels.data() + static_cast<std::size_t>(y) * f.bytesPerRow + x * 4;
      const std::uint32_t seen = std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
      if (seen != expected(x, y) && wrong++ == 0) {
        first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(seen) +
                " for " + std::to_string(expected(x, y));
      }
    }
  }
  if (wrong == 0) return std::nullopt;
  return std::to_string(wrong) + " pixels differ, first at " + first;
}

TEST_F(WlrootsTest, FramesShowTheScreenPixelForPixelOutsideThePointer) {
  auto displays = desktop_->screen().displays();
  ASSERT_EQ(displays.size(), 1u);
  const platform::Display display = displays.front();
  EXPECT_EQ(display.width, 640);
  EXPECT_EQ(display.height, 480);
  EXPECT_EQ(desktop_->screen().mainDisplayId(), display.id);
  // The modes are the current size only, and can't be changed.
  const auto mode = desktop_->modes().current(display.id);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->width, 640);
  EXPECT_EQ(desktop_->modes().all(display.id).size(), 1u);
  EXPECT_NE(desktop_->modes().set(display.id, *mode), 0);

  // The bare background first, then the test window over all of it; the pointer rests near a
  // corner.
  const platform::Point pointer{600, 440};
  desktop_->input().postMotion(platform::MouseEvent::moved, pointer, platform::MouseButton::left,
                               0);
  Samples samples;
  auto stream = desktop_->screen().openStream(display, 640, 480, samples.sink());
  stream->start();
  // sway shows its own grey until swaybg has painted the background.
  const auto first = samples.waitFor(isPicture);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->image->width, 640);
  ASSERT_EQ(first->image->height, 480);
  auto background = [](int, int) { return kBackground; };
  const auto bare = samples.waitFor([&](const platform::Sample& s) {
    return isPicture(s) && !differs(*s.image, pointer, background);
  });
  EXPECT_TRUE(bare) << "no frame showed the background: "
                    << differs(*first->image, pointer, background).value_or("");

  const std::size_t before = samples.count();
  auto shown = window();
  const auto covered = samples.waitFor(
      [&](const platform::Sample& s) {
        return isPicture(s) && !differs(*s.image, pointer, testpattern::colourAt);
      },
      before);
  EXPECT_TRUE(covered) << "no frame showed the test window's pattern";
  stream->stop();
}

// A click, the wheel, keys by their Mac codes with Shift held, and text of every kind: letters
// (a capital among them), symbols that need Shift, and characters no US key has, for which the
// keymap grows.
TEST_F(WlrootsTest, PointerAndKeysReachTheWindow) {
  using platform::MouseButton;
  using platform::MouseEvent;
  auto shown = window();
  platform::InputPlatform& input = desktop_->input();
  const platform::Point at{100, 120};
  input.postMotion(MouseEvent::moved, at, MouseButton::left, 0);
  input.postButton(MouseEvent::leftDown, at, MouseButton::left, 1, 0);
  input.postButton(MouseEvent::leftUp, at, MouseButton::left, 1, 0);
  EXPECT_EQ(shown->lineStartingWith("button ").value_or("none"), "button 100 120 272 1");
  EXPECT_EQ(shown->lineStartingWith("button ").value_or("none"), "button 100 120 272 0");
  input.postButton(MouseEvent::rightDown, {321, 7}, MouseButton::right, 1, 0);
  input.postButton(MouseEvent::rightUp, {321, 7}, MouseButton::right, 1, 0);
  EXPECT_EQ(shown->lineStartingWith("button ").value_or("none"), "button 321 7 273 1");
  input.postScroll(1, 0, 0);
  EXPECT_EQ(shown->lineStartingWith("axis-discrete ").value_or("none"),
            "axis-discrete vertical -1");

  const std::uint16_t shift = 0x38, keyA = 0x00, key1 = 0x12;
  for (const auto& [code, down] : std::vector<std::pair<std::uint16_t, bool>>{{keyA, true},
                                                                              {keyA, false},
                                                                              {shift, true},
                                                                              {keyA, true},
                                                                              {keyA, false},
                                                                              {key1, true},
                                                                              {key1, false},
                                                                              {shift, false},
                                                                              {key1, true},
                                                                              {key1, false}}) {
    input.postKey(code, down, 0);
  }
  for (const char* expected : {"key a", "key A", "key !", "key 1"}) {
    EXPECT_EQ(shown->lineStartingWith("key ").value_or("none"), expected);
  }
  const std::u32string text = U"Hi, Zoë! 3€ #";
  for (const char32_t c : text) {
    input.postText(c, true);
    input.postText(c, false);
  }
  std::string typed;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto line = shown->lineStartingWith("key ");
    if (!line) break;
    typed += line->substr(4);
  }
  EXPECT_EQ(typed, "Hi, Zoë! 3€ #");
}

TEST_F(WlrootsTest, TheCompositorGoingAwayStopsTheStream) {
  const auto displays = desktop_->screen().displays();
  ASSERT_FALSE(displays.empty());
  Samples samples;
  auto stream = desktop_->screen().openStream(displays.front(), 320, 240, samples.sink());
  stream->start();
  ASSERT_TRUE(samples.waitFor(isPicture));
  sway_.kill();
  const auto stopped = samples.waitFor(
      [](const platform::Sample& s) { return s.status == platform::FrameStatus::stopped; });
  EXPECT_TRUE(stopped);
  stream->stop();
}

// The keymap as the compositor (and every client) compiles it: each keysym the keymap has a
// key for comes out of that key, with Shift exactly where the keymap says; when the keycodes
// run out, the added key used longest ago and not held carries the next keysym.
class Compiled {
 public:
  explicit Compiled(const wayland::wlr::Keymap& keymap) {
    const std::string text = keymap.text();
    keymap_ = xkb_keymap_new_from_string(context_, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                         XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  ~Compiled() {
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
  }
  bool ok() const { return keymap_ != nullptr; }
  // The keysym the key gives with or without Shift.
  std::uint32_t keysym(wayland::wlr::Keymap::Key key) const {
    xkb_state* state = xkb_state_new(keymap_);
    const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap_, XKB_MOD_NAME_SHIFT);
    xkb_state_update_mask(state, key.shift ? 1u << shift : 0, 0, 0, 0, 0, 0);
    const std::uint32_t sym = xkb_state_key_get_one_sym(state, key.keycode);
    xkb_state_unref(state);
    return sym;
  }
  // The real modifier the key's keysym is mapped to, as the mask clients see.
  std::uint32_t modifier(std::uint32_t keycode) const {
    std::uint32_t mask = 0;
    for (const char* name : {XKB_MOD_NAME_SHIFT, XKB_MOD_NAME_CAPS, XKB_MOD_NAME_CTRL,
                             XKB_MOD_NAME_ALT, XKB_MOD_NAME_LOGO}) {
      xkb_state* state = xkb_state_new(keymap_);
      xkb_state_update_key(state, keycode, XKB_KEY_DOWN);
      const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap_, name);
      if (xkb_state_mod_index_is_active(state, index, XKB_STATE_MODS_EFFECTIVE) > 0) {
        mask |= 1u << index;
      }
      xkb_state_unref(state);
    }
    return mask;
  }

 private:
  xkb_context* context_ = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
  xkb_keymap* keymap_ = nullptr;
};

TEST(WlrootsKeymapTest, EveryKeysymComesOutOfItsKeyAndNewOnesFindRoom) {
  wayland::wlr::Keymap keymap;
  {
    const Compiled compiled(keymap);
    ASSERT_TRUE(compiled.ok());
    // Every Mac key code's keysym, and the shifted US characters.
    for (std::uint16_t code = 0; code < 0x80; ++code) {
      const std::uint32_t keysym = X11Input::keysymFor(code);
      if (keysym == 0) continue;
      const auto key = keymap.find(keysym);
      ASSERT_TRUE(key) << "Mac key " << code;
      EXPECT_FALSE(key->shift) << "Mac key " << code;
      EXPECT_EQ(compiled.keysym(*key), keysym) << "Mac key " << code;
      EXPECT_EQ(compiled.modifier(key->keycode), wayland::wlr::Keymap::modifierOf(keysym))
          << "Mac key " << code;
    }
    for (const char c : std::string("AZ!@#$%^&*()_+{}|:\"<>?~")) {
      const auto key = keymap.find(static_cast<unsigned char>(c));
      ASSERT_TRUE(key) << c;
      EXPECT_TRUE(key->shift) << c;
      EXPECT_EQ(compiled.keysym(*key), static_cast<unsigned char>(c)) << c;
    }
  }
  // Far more new keysyms than keycodes: each gets a key that types it, a held one keeps its
  // key, and once every added key is held there is no room.
  std::uint32_t heldKeycode = 0;
  auto held = [&](std::uint32_t keycode) { return keycode == heldKeycode; };
  bool changed = false;
  const auto first = keymap.add(0x1000100, held, changed);
  ASSERT_TRUE(first);
  EXPECT_TRUE(changed);
  heldKeycode = first->keycode;
  for (std::uint32_t keysym = 0x1000101; keysym < 0x1000101 + 400; ++keysym) {
    const auto key = keymap.add(keysym, held, changed);
    ASSERT_TRUE(key) << keysym;
    ASSERT_NE(key->keycode, heldKeycode) << keysym;
    ASSERT_LE(key->keycode, 255u);
    if (keysym % 97 == 0) {
      const Compiled compiled(keymap);
      ASSERT_TRUE(compiled.ok());
      EXPECT_EQ(compiled.keysym(*key), keysym);
      EXPECT_EQ(compiled.keysym(*first), 0x1000100u);
    }
  }
  {
    // The hundred added last still have keys of their own, and the held one kept its key.
    const Compiled compiled(keymap);
    ASSERT_TRUE(compiled.ok());
    for (std::uint32_t keysym = 0x1000101 + 300; keysym < 0x1000101 + 400; ++keysym) {
      const auto key = keymap.find(keysym);
      ASSERT_TRUE(key) << keysym;
      EXPECT_EQ(compiled.keysym(*key), keysym);
    }
    EXPECT_EQ(compiled.keysym(*first), 0x1000100u);
  }
  EXPECT_TRUE(keymap.add(0x1000100, held, changed));
  EXPECT_FALSE(changed);
  EXPECT_FALSE(keymap.add(
      0x1002000, [](std::uint32_t) { return true; }, changed));
}

// Displays and pointer positions over outputs laid out side by side, one of them scaled: the
// displays never overlap in points, and a point of a display is the same spot of its output in
// the layout (in sixteenths of a layout unit).
TEST(WlrootsLayoutTest, PointsOfTheDisplaysAreSpotsOfTheLayout) {
  using wayland::wlr::Output;
  std::map<std::uint32_t, Output> outputs;
  outputs[7] = Output{.width = 640,
                      .height = 480,
                      .x = 0,
                      .y = 0,
                      .logicalWidth = 640,
                      .logicalHeight = 480,
                      .haveLogical = true};
  outputs[9] = Output{.width = 2560,
                      .height = 1600,
                      .scale = 2,
                      .x = 640,
                      .y = 0,
                      .logicalWidth = 1280,
                      .logicalHeight = 800,
                      .haveLogical = true};
  const auto displays = wayland::wlr::displaysOf(outputs);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0].id, 7u);
  EXPECT_EQ(displays[0].width, 640);
  EXPECT_EQ(displays[0].origin, (platform::Point{0, 0}));
  EXPECT_EQ(displays[1].id, 9u);
  EXPECT_EQ(displays[1].width, 2560);
  EXPECT_EQ(displays[1].height, 1600);
  EXPECT_EQ(displays[1].origin, (platform::Point{1280, 0}));  // the layout stretched by 2

  struct Case {
    platform::Point at;
    std::uint32_t x, y;  // in sixteenths of the 1920 × 800 layout
  };
  for (const Case& c : {
           Case{{100, 120}, 100 * 16, 120 * 16},
           Case{{1280 + 1000, 200}, (640 + 500) * 16, 100 * 16},  // the scaled output
           Case{{1280 + 2559, 1599}, (640 + 1279) * 16 + 8, 799 * 16 + 8},
           Case{{-5, -5}, 0, 0},                  // off every display
           Case{{700, 100}, 700 * 16, 100 * 16},  // in no display: counted from the first
       }) {
    const auto point = wayland::wlr::toLayout(outputs, c.at);
    ASSERT_TRUE(point);
    EXPECT_EQ(point->width, 1920u * 16);
    EXPECT_EQ(point->height, 800u * 16);
    EXPECT_EQ(point->x, c.x) << c.at.x << "," << c.at.y;
    EXPECT_EQ(point->y, c.y) << c.at.x << "," << c.at.y;
  }

  // Without xdg-output: at 0,0 at the size over the scale; turned a quarter, width and height
  // trade places.
  std::map<std::uint32_t, Output> turned;
  turned[3] = Output{.width = 800, .height = 600, .transform = 1};
  const auto one = wayland::wlr::displaysOf(turned);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].width, 600);
  EXPECT_EQ(one[0].height, 800);
  const auto point = wayland::wlr::toLayout(turned, {300, 400});
  ASSERT_TRUE(point);
  EXPECT_EQ(point->x, 300u * 16);
  EXPECT_EQ(point->height, 800u * 16);
  EXPECT_FALSE(wayland::wlr::toLayout({}, {0, 0}));
}

// Where no wlroots compositor answers, there is no desktop, and the log says why: no socket,
// a socket nobody answers on (the wait is bounded), a compositor without screen copies.
TEST(WlrootsOpenTest, NoDesktopWhereNoWlrootsCompositorAnswers) {
  char pattern[] = "/tmp/quillmarch-wlr-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::filesystem::path dir = pattern;
  const ScopedEnvironment runtime("XDG_RUNTIME_DIR", dir.string());
  // A socket that takes connections and never answers.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string silentPath = (dir / "silent").string();
  silentPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 4), 0);

  struct Case {
    std::string display;
    std::string line;
  };
  std::vector<Case> cases = {
      {"absent", "No wlroots desktop: no Wayland compositor could be reached."},
      {"silent", "No wlroots desktop: the Wayland compositor did not answer in time."},
  };
  std::unique_ptr<MutterSession> mutter;
  if (::access("/usr/bin/mutter", X_OK) == 0) {
    mutter = std::make_unique<MutterSession>(MutterOptions{.width = 640, .height = 480});
    ASSERT_TRUE(mutter->ready()) << mutter->failure();
    cases.push_back({mutter->runtimeDir() + "/" + mutter->waylandDisplay(),
                     "No wlroots desktop: the Wayland compositor offers no screen copies."});
  }
  for (const Case& c : cases) {
    const ScopedEnvironment display("WAYLAND_DISPLAY", c.display);
    std::vector<std::string> log;
    desktop::Options options;
    options.log = [&](const std::string& line) { log.push_back(line); };
    EXPECT_FALSE(wayland::openWlroots(options)) << c.display;
    EXPECT_EQ(log, std::vector<std::string>{c.line}) << c.display;
  }
  ::close(silent);
  std::filesystem::remove_all(dir);
}

}  // namespace
