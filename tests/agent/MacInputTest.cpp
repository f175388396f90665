// The input side against a recording platform.
#include "screen/MacInput.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::MouseButton;
using platform::MouseEvent;

// Records every posted event as a line of text; the clock is set by the test.
class RecordingPlatform : public platform::InputPlatform {
 public:
  void postMotion(MouseEvent type, platform::Point at, MouseButton button,
                  std::uint64_t flags) override {
    add("motion " + name(type) + " " + point(at) + " " + name(button) + flagText(flags));
  }
  // The click state is part of the line, so a test that compares lines also checks how MacInput
  // counted the click.
  void postButton(MouseEvent type, platform::Point at, MouseButton button, int clickState,
                  std::uint64_t flags) override {
    add(name(type) + " " + point(at) + " " + name(button) + " click " + std::to_string(clickState) +
        flagText(flags));
  }
  void postScroll(int vertical, int horizontal, std::uint64_t flags) override {
    add("scroll " + std::to_string(vertical) + " " + std::to_string(horizontal) + flagText(flags));
  }
  void postKey(std::uint16_t code, bool down, std::uint64_t flags) override {
    char text[64];
    std::snprintf(text, sizeof text, "key 0x%02x %s", code, down ? "down" : "up");
    add(text + flagText(flags));
  }
  void postText(char32_t character, bool down) override {
    add("text U+" + hex(character) + (down ? " down" : " up"));
  }
  void setClipboard(const std::string& text) override { add("clipboard " + text); }
  // Time stands still until a test adds to now, so the gap between two clicks is exact.
  double uptime() override { return now; }
  double doubleClickInterval() override { return 0.5; }

  double now = 100.0;
  std::vector<std::string> events;

 private:
  void add(std::string line) { events.push_back(std::move(line)); }
  static std::string hex(std::uint64_t v) {
    char text[20];
    std::snprintf(text, sizeof text, "%04llX", static_cast<unsigned long long>(v));
    return text;
  }
  // Zero flags add no text, so an expected line such as "key 0x37 up" also asserts that no
  // modifier flag was sent.
  static std::string flagText(std::uint64_t flags) { return flags ? " flags 0x" + hex(flags) : ""; }
  // The casts drop any fraction, so a comparison sees whole points only.
  static std::string point(platform::Point p) {
    return "(" + std::to_string(static_cast<int>(p.x)) + "," +
           std::to_string(static_cast<int>(p.y)) + ")";
  }
  static std::string name(MouseButton b) {
    return b == MouseButton::left ? "left" : b == MouseButton::right ? "right" : "centre";
  }
  // The enum value is the index, so this table has to keep the order of MouseEvent's enumerators
  // and hold a name for each one used.
  static std::string name(MouseEvent e) {
    static const char* const names[] = {"moved",     "leftDragged", "rightDragged", "otherDragged",
                                        "leftDown",  "leftUp",      "rightDown",    "rightUp",
                                        "otherDown", "otherUp"};
    return names[static_cast<int>(e)];
  }
};

class Input : public ::testing::Test {
 protected:
  // It must stay above input, which is constructed from a reference to it.
  RecordingPlatform platform;
  MacInput input{platform};
  // Source and display have the same size and the origin is zero, so tests that keep this geometry
  // get their coordinates back unchanged.
  Input() { input.setGeometry({1920, 1080, 1920, 1080, {0, 0}}); }
  // Leaves the list empty, so the next expectation sees only what was posted after this call.
  std::vector<std::string> take() { return std::exchange(platform.events, {}); }
};

// The modifier's own press already carries its flag 0x100000, while its release is posted after
// the flag is cleared.
TEST_F(Input, ControlCBecomesCommandC) {
  input.key(0xFFE3, true);
  input.key(0x63, true);
  input.key(0x63, false);
  input.key(0xFFE3, false);
  EXPECT_EQ(take(), (std::vector<std::string>{"key 0x37 down flags 0x100000",
                                              "key 0x08 down flags 0x100000",
                                              "key 0x08 up flags 0x100000", "key 0x37 up"}));
}

// Shift is held for the A, yet the text event is posted through postText, which takes no flags;
// the keysym already is the shifted character.
TEST_F(Input, CharactersAreTypedAsTextWithoutFlags) {
  input.key(0xFFE1, true);  // Shift
  input.key(0x41, true);    // A
  input.key(0xFFE1, false);
  input.key(0xE9, true);  // é, nothing held
  input.key(0xFFE3, true);
  input.key(0xE9, true);    // é with Command: no US key, so text
  input.key(0xFF9F, true);  // an unknown non-character keysym: nothing
  EXPECT_EQ(take(), (std::vector<std::string>{"key 0x38 down flags 0x20000", "text U+0041 down",
                                              "key 0x38 up", "text U+00E9 down",
                                              "key 0x37 down flags 0x100000", "text U+00E9 down"}));
}

// The second press comes 0.2 s after the first and about 3.6 points away (3 across, 2 down), so it
// counts as 2. The press at x = 108 is only 0.1 s later but exactly 5 points from 103, and the
// distance must be below 5, so the count restarts at 1.
TEST_F(Input, ClicksAreCountedPerButtonTimeAndDistance) {
  input.pointer(100, 100, 1);
  input.pointer(100, 100, 0);
  platform.now += 0.2;
  input.pointer(103, 102, 1);  // within the interval and less than 5 points away
  input.pointer(103, 102, 0);
  platform.now += 0.2;
  input.pointer(103, 102, 1);
  input.pointer(103, 102, 0);
  platform.now += 0.1;
  input.pointer(108, 102, 1);  // 5 points away: a new click
  input.pointer(108, 102, 0);
  input.pointer(108, 102, 4);  // another button
  auto events = take();
  std::vector<std::string> presses;
  for (const auto& e : events) {
    // Matches leftDown and rightDown but not leftUp, leftDragged or moved, which leaves just the
    // presses.
    if (e.find("Down") != std::string::npos) presses.push_back(e);
  }
  EXPECT_EQ(presses, (std::vector<std::string>{
                         "leftDown (100,100) left click 1", "leftDown (103,102) left click 2",
                         "leftDown (103,102) left click 3", "leftDown (108,102) left click 1",
                         "rightDown (108,102) right click 1"}));
  platform.now += 1.0;  // past the interval
  // The right button is still held from the last call, so it has to be let go before mask 4 is a
  // new press.
  input.pointer(108, 102, 0);
  input.pointer(108, 102, 4);
  EXPECT_EQ(take().back(), "rightDown (108,102) right click 1");
}

// Motion is posted before the button change but already reflects the new mask: a press gives
// leftDragged then leftDown, a release gives moved then leftUp. Wheel bits 8 and 64 scroll once
// when set, leave the motion as moved, and post nothing more than motion when cleared.
TEST_F(Input, MotionButtonsAndWheel) {
  input.pointer(10, 20, 1);
  input.pointer(10, 20, 0);
  input.pointer(10, 20, 8);
  input.pointer(10, 20, 0);
  input.pointer(10, 20, 64);
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "motion leftDragged (10,20) left", "leftDown (10,20) left click 1",
                        "motion moved (10,20) left", "leftUp (10,20) left click 1",
                        "motion moved (10,20) left", "scroll 3 0", "motion moved (10,20) left",
                        "motion moved (10,20) left", "scroll 0 -3"}));
  // Mask 6 is 4 (right) plus 2 (middle). One motion is posted, named after the right button, and
  // then one press for each button.
  input.pointer(5, 5, 6);  // right and middle together
  EXPECT_EQ(take(), (std::vector<std::string>{"motion rightDragged (5,5) right",
                                              "rightDown (5,5) right click 1",
                                              "otherDown (5,5) centre click 1"}));
}

TEST_F(Input, CoordinatesScaleToTheDisplayAndItsOrigin) {
  input.setGeometry({1280, 720, 2560, 1440, {100, 50}});
  // The last source pixel lands on the last display pixel: 1279 * 2559 / 1279 + 100 = 2659 and 719
  // * 1439 / 719 + 50 = 1489. Plain doubling would give 2658 and 1488.
  input.pointer(1279, 719, 0);
  input.pointer(0, 0, 0);
  EXPECT_EQ(take(), (std::vector<std::string>{"motion moved (2659,1489) left",
                                              "motion moved (100,50) left"}));
}

TEST_F(Input, ReleaseEverythingLetsGoAtTheTopLeft) {
  input.key(0xFFE1, true);
  input.pointer(500, 400, 1);
  // Drops the events of the setup, so that the next comparison holds the releases alone.
  take();
  input.releaseEverything();
  // Keys go first, and here the release still carries the Shift flag, unlike a release through
  // key(). The pointer then moves to the corner before the button goes up, so the release happens
  // at (0,0) and not at (500,400).
  EXPECT_EQ(take(),
            (std::vector<std::string>{"key 0x38 up flags 0x20000", "motion moved (0,0) left",
                                      "leftUp (0,0) left click 1"}));
  EXPECT_EQ(input.flags(), 0u);
  // Nothing is held any more, so a repeated call posts no events.
  input.releaseEverything();
  EXPECT_TRUE(take().empty());
  input.clipboard("copied");
  EXPECT_EQ(take(), std::vector<std::string>{"clipboard copied"});
}

}  // namespace
