/*
 * Translates a viewer's pointer masks and keysyms into events for platform_. pointer() compares
 * each mask with the previous one to find presses, releases and wheel steps, and counts repeated
 * clicks. key() sends known special keys by code and characters as text, or as US keys while a
 * shortcut modifier is held. The modifier flags kept by key() go out with pointer events too.
 */
#include "screen/MacInput.hpp"

#include <cmath>

#include "display/AgentDisplay.hpp"

using platform::MouseButton;
using platform::MouseEvent;

namespace {

struct ButtonRow {
  std::uint8_t bit;
  MouseEvent press, release;
  MouseButton button;
};

// In the order they are processed.
constexpr ButtonRow kButtons[] = {
    {1, MouseEvent::leftDown, MouseEvent::leftUp, MouseButton::left},
    {4, MouseEvent::rightDown, MouseEvent::rightUp, MouseButton::right},
    {2, MouseEvent::otherDown, MouseEvent::otherUp, MouseButton::centre},
};

// Caps Lock yields no flag: it is recorded as held but adds nothing to flags_.
std::uint64_t flagOf(KeySyms::Modifier modifier) {
  switch (modifier) {
    case KeySyms::Modifier::command:
      return platform::kCommandFlag;
    case KeySyms::Modifier::control:
      return platform::kControlFlag;
    case KeySyms::Modifier::option:
      return platform::kOptionFlag;
    case KeySyms::Modifier::shift:
      return platform::kShiftFlag;
    case KeySyms::Modifier::capsLock:
      return 0;
  }
  return 0;
}

}  // namespace

// Scales from the size the viewer sees to the display's own size, then adds the display's origin,
// so the point lies in the space shared by all displays.
platform::Point MacInput::toDisplay(int x, int y) const {
  return {geometry_.origin.x +
              AgentDisplay::screenCoordinate(x, geometry_.width, geometry_.displayWidth),
          geometry_.origin.y +
              AgentDisplay::screenCoordinate(y, geometry_.height, geometry_.displayHeight)};
}

void MacInput::pointer(int x, int y, std::uint8_t mask) {
  const platform::Point at = toDisplay(x, y);
  const std::uint8_t previous = buttons_;
  buttons_ = mask;

  // With several buttons down, left wins over right and right over middle; motionButton below
  // follows the same order.
  const MouseEvent motion = mask & 1   ? MouseEvent::leftDragged
                            : mask & 4 ? MouseEvent::rightDragged
                            : mask & 2 ? MouseEvent::otherDragged
                                       : MouseEvent::moved;
  const MouseButton motionButton = (mask & 4) && !(mask & 1)   ? MouseButton::right
                                   : (mask & 2) && !(mask & 1) ? MouseButton::centre
                                                               : MouseButton::left;
  // The move goes out before any button change, so presses and releases happen at the new
  // position.
  platform_.postMotion(motion, at, motionButton, flags_);

  for (const ButtonRow& row : kButtons) {
    if ((previous & row.bit) == (mask & row.bit)) continue;
    MouseEvent type = row.release;
    if (mask & row.bit) {
      const double now = platform_.uptime();
      int count = 1;
      // Measured from the last press of the same button. With an interval of 0.4 s, presses at
      // 10.0 and 10.3 s, 3 points apart, count as 1 and 2; a next one at 10.8 s starts again at 1.
      if (lastClick_ && lastClick_->button == row.bit &&
          now - lastClick_->time < platform_.doubleClickInterval() &&
          std::abs(lastClick_->point.x - at.x) < 5 && std::abs(lastClick_->point.y - at.y) < 5) {
        count = lastClick_->count + 1;
      }
      lastClick_ = Click{row.bit, now, at, count};
      type = row.press;
    }
    // A release repeats the count of the latest press, so a double click goes out as 1, 1, 2, 2.
    platform_.postButton(type, at, row.button, lastClick_ ? lastClick_->count : 1, flags_);
  }

  // Only wheel bits that just became set count; their release does nothing.
  const std::uint8_t pressed = mask & ~previous;
  if (pressed & 0x78) {
    const int vertical = pressed & 8 ? 3 : pressed & 16 ? -3 : 0;
    const int horizontal = pressed & 32 ? 3 : pressed & 64 ? -3 : 0;
    platform_.postScroll(vertical, horizontal, flags_);
  }
}

void MacInput::key(std::uint32_t keysym, bool down) {
  if (const auto macKey = KeySyms::macKey(keysym)) {
    if (macKey->modifier) {
      if (down) {
        // Kept by key code, so with both Shift keys down, releasing one leaves the flag set by the
        // other.
        heldModifiers_[macKey->code] = *macKey->modifier;
      } else {
        heldModifiers_.erase(macKey->code);
      }
      // Worked out before the key is posted: a modifier's press already carries its own flag, and
      // its release no longer does.
      flags_ = 0;
      for (const auto& [code, modifier] : heldModifiers_) flags_ |= flagOf(modifier);
    }
    platform_.postKey(macKey->code, down, flags_);
    return;
  }
  const auto character = KeySyms::character(keysym);
  if (!character) return;
  // With a shortcut modifier held, the physical key of a US layout is pressed, whatever the
  // computer's layout, so shortcuts land where the viewer expects them.
  if (flags_ & (platform::kCommandFlag | platform::kControlFlag | platform::kOptionFlag)) {
    if (const auto code = KeySyms::usKey(*character)) {
      platform_.postKey(*code, down, flags_);
      return;
    }
  }
  platform_.postText(*character, down);
}

void MacInput::clipboard(const std::string& text) { platform_.setClipboard(text); }

void MacInput::releaseEverything() {
  // These releases still carry the old flags; the flags are cleared before the pointer call, so
  // button releases carry none.
  for (const auto& [code, modifier] : heldModifiers_) platform_.postKey(code, false, flags_);
  heldModifiers_.clear();
  flags_ = 0;
  // An empty mask makes pointer() release each button that is down; it also moves the pointer to
  // the viewer's position 0, 0.
  if (buttons_ != 0) pointer(0, 0, 0);
}
