/*
 * Turns pointer, key and text events into requests on a virtual pointer and a virtual keyboard
 * that share the session's connection. Each post method takes the session lock, gives up if its
 * device is null, queues its requests and ends in finish(), which flushes them. The private
 * helpers take no lock and do not test the devices, so they may only be called from code that has
 * done both. Physical keys and typed text go through one keymap and one table of held keycodes,
 * which keeps a key that is down from being given another keysym.
 */
#include "platform/linux/wayland/WlrootsInput.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <ctime>

#include "platform/linux/X11Input.hpp"
#include "platform/linux/wayland/WlrootsClient.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace wayland::wlr {

namespace {

constexpr std::uint32_t kButtonLeft = 0x110, kButtonRight = 0x111, kButtonMiddle = 0x112;

// Milliseconds for the event times. The cast keeps the low 32 bits, so the value wraps about every
// 49.7 days and only differences mean anything.
std::uint32_t now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint32_t>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

// Printable Latin-1 characters are their own keysyms; others are the code point plus 0x01000000.
// So U+00E9 gives 0xE9, and U+20AC gives 0x010020AC.
std::uint32_t keysymOfCharacter(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000u | static_cast<std::uint32_t>(c);
}

}  // namespace

WlrootsInput::WlrootsInput(std::shared_ptr<Session> session, Options options)
    : session_(std::move(session)), options_(std::move(options)) {
  std::lock_guard guard(session_->lock);
  Connection& c = *session_->connection;
  // Returning here leaves both device pointers null, which is what the post methods and the
  // destructor test for.
  if (!c.pointers() || !c.keyboards() || !c.seat()) {
    if (options_.log) {
      options_.log(
          "The Wayland compositor offers no virtual pointer and keyboard: input from "
          "the viewer is dropped.");
    }
    return;
  }
  pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(c.pointers(), c.seat());
  keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(c.keyboards(), c.seat());
  // A virtual keyboard takes no key before its keymap.
  if (!sendKeymap()) {
    zwp_virtual_keyboard_v1_destroy(keyboard_);
    keyboard_ = nullptr;
  }
  c.flush();
}

WlrootsInput::~WlrootsInput() {
  std::lock_guard guard(session_->lock);
  // Whatever is still down goes up, so nothing stays pressed on the desktop.
  if (keyboard_) {
    // held_ has XKB keycodes, while the protocol wants evdev codes, which are 8 lower. One release
    // per keycode is enough, however many presses are counted.
    for (const auto& [keycode, count] : held_) {
      zwp_virtual_keyboard_v1_key(keyboard_, now(), keycode - 8, WL_KEYBOARD_KEY_STATE_RELEASED);
    }
    // The compositor derives no modifiers from these keys, so releasing them is not enough: the
    // depressed mask is cleared outright. The lock state is left as it was.
    zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, locked_, 0);
    zwp_virtual_keyboard_v1_destroy(keyboard_);
  }
  if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_);
  session_->connection->flush();
}

// Needs a keyboard_ and the session lock. Also called each time postText adds a key, since the
// whole keymap is replaced, not amended.
bool WlrootsInput::sendKeymap() {
  const std::string text = keymap_.text();
  const int fd = memfd_create("quillmarch-keymap", MFD_CLOEXEC);
  if (fd < 0) return false;
  // The compositor maps the file; the text goes with its terminating NUL.
  const auto size = static_cast<std::uint32_t>(text.size() + 1);
  // A short write counts as failure: the compositor would otherwise map a cut-off keymap.
  bool written = ::write(fd, text.c_str(), size) == static_cast<ssize_t>(size);
  if (written)
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, size);
  ::close(fd);  // the request carries its own copy
  return written;
}

void WlrootsInput::finish() {
  Connection& c = *session_->connection;
  c.flush();
  c.dispatchPending();  // errors and output changes; nothing here waits
}

void WlrootsInput::moveTo(platform::Point at) {
  const auto point = toLayout(session_->connection->outputs(), at);
  // A point that toLayout can't place sends no motion, so the pointer stays where it was and a
  // following button acts there.
  if (!point) return;
  zwlr_virtual_pointer_v1_motion_absolute(pointer_, now(), point->x, point->y, point->width,
                                          point->height);
}

void WlrootsInput::postMotion(platform::MouseEvent, platform::Point at, platform::MouseButton,
                              std::uint64_t) {
  std::lock_guard guard(session_->lock);
  if (!pointer_) return;
  moveTo(at);
  zwlr_virtual_pointer_v1_frame(pointer_);
  finish();
}

void WlrootsInput::postButton(platform::MouseEvent type, platform::Point at,
                              platform::MouseButton button, int, std::uint64_t) {
  using platform::MouseEvent;
  // Wayland clients count clicks themselves from the event times.
  const bool press = type == MouseEvent::leftDown || type == MouseEvent::rightDown ||
                     type == MouseEvent::otherDown;
  // Buttons other than left and right are all sent as the middle one.
  const std::uint32_t code = button == platform::MouseButton::left    ? kButtonLeft
                             : button == platform::MouseButton::right ? kButtonRight
                                                                      : kButtonMiddle;
  std::lock_guard guard(session_->lock);
  if (!pointer_) return;
  moveTo(at);
  // The motion gets a frame of its own, so clients see the pointer arrive before the button
  // changes.
  zwlr_virtual_pointer_v1_frame(pointer_);
  zwlr_virtual_pointer_v1_button(
      pointer_, now(), code,
      press ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(pointer_);
  finish();
}

void WlrootsInput::postScroll(int vertical, int horizontal, std::uint64_t) {
  std::lock_guard guard(session_->lock);
  if (!pointer_) return;
  // One notch each way; Wayland counts down and right as positive, we count up and left.
  auto notch = [&](std::uint32_t axis, int direction) {
    // Only the sign counts, not the size: a vertical 3 becomes step -1 with an axis value of -15,
    // one notch up. With 0 the axis is left out altogether.
    if (direction == 0) return;
    const int step = direction > 0 ? -1 : 1;
    zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
    zwlr_virtual_pointer_v1_axis_discrete(pointer_, now(), axis, wl_fixed_from_int(15 * step),
                                          step);
    zwlr_virtual_pointer_v1_frame(pointer_);
  };
  notch(WL_POINTER_AXIS_VERTICAL_SCROLL, vertical);
  notch(WL_POINTER_AXIS_HORIZONTAL_SCROLL, horizontal);
  finish();
}

void WlrootsInput::key(std::uint32_t keycode, bool down) {
  // The index creates a count of 0 for a keycode not yet down. The reference dies with the erase
  // below and must not be used after it.
  int& count = held_[keycode];
  count += down ? 1 : -1;
  if (count <= 0) held_.erase(keycode);
  zwp_virtual_keyboard_v1_key(
      keyboard_, now(), keycode - 8,
      down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
}

void WlrootsInput::sendModifiers(std::uint32_t depressed, std::uint32_t locked) {
  zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed, 0, locked, 0);
}

void WlrootsInput::postKey(std::uint16_t code, bool down, std::uint64_t) {
  const std::uint32_t keysym = X11Input::keysymFor(code);
  // Codes without a keysym are dropped before the lock is taken.
  if (keysym == 0) return;
  std::lock_guard guard(session_->lock);
  if (!keyboard_) return;
  const auto found = keymap_.find(keysym);
  if (!found) return;
  if (!down && !held_.count(found->keycode)) return;  // never pressed here
  key(found->keycode, down);
  if (const std::uint32_t mod = Keymap::modifierOf(keysym)) {
    if (mod == Keymap::kLock) {
      // Caps Lock toggles on the press alone; its release changes nothing in the mask.
      if (down) locked_ ^= Keymap::kLock;
    } else {
      // Counted by mask because several keys share one: with both Shift keys down the count is 2,
      // and letting one go leaves 1, so Shift stays in the depressed mask.
      int& count = heldModifiers_[mod];
      count += down ? 1 : -1;
      if (count <= 0) heldModifiers_.erase(mod);
    }
    std::uint32_t depressed = 0;
    for (const auto& [mask, count] : heldModifiers_) depressed |= mask;
    sendModifiers(depressed, locked_);
  }
  finish();
}

void WlrootsInput::postText(char32_t character, bool down) {
  std::lock_guard guard(session_->lock);
  if (!keyboard_) return;
  std::uint32_t depressed = 0;
  for (const auto& [mask, count] : heldModifiers_) depressed |= mask;
  if (!down) {
    // The keycode kept from the press is released, so the keymap need not be searched again. A
    // character that was not typed here is ignored.
    const auto it = typed_.find(character);
    if (it == typed_.end()) return;
    key(it->second, false);
    typed_.erase(it);
    // Back to the modifiers the viewer holds.
    if (typed_.empty()) sendModifiers(depressed, locked_);
    finish();
    return;
  }
  if (typed_.count(character)) return;  // already down
  bool changed = false;
  const auto found = keymap_.add(
      keysymOfCharacter(character), [&](std::uint32_t keycode) { return held_.count(keycode) > 0; },
      changed);
  if (!found) return;  // every key that could carry it is held
  // Clients can't interpret the new keycode until they have the keymap that defines it, so the
  // upload comes before the press.
  if (changed && !sendKeymap()) return;
  // Text comes out as its keysym whatever the viewer holds: exactly the Shift its level needs,
  // and no Caps Lock.
  sendModifiers(found->shift ? Keymap::kShift : 0, 0);
  // key() also enters the keycode in held_, which stops add() from reassigning it until the
  // release.
  key(found->keycode, true);
  typed_.emplace(character, found->keycode);
  finish();
}

void WlrootsInput::setClipboard(const std::string& text) {
  if (options_.clipboard) options_.clipboard(text);
}

double WlrootsInput::uptime() {
  timespec t{};
  // The boot-time clock goes on through suspend, so a sleep between two clicks counts towards
  // their distance in time.
  clock_gettime(CLOCK_BOOTTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace wayland::wlr
