#include "platform/linux/X11Input.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cmath>
#include <ctime>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/linux/X11.hpp"
#include "rfb/KeySyms.hpp"

namespace {

std::unordered_map<std::uint16_t, std::uint32_t> buildKeysymTable() {
  std::unordered_map<std::uint16_t, std::uint32_t> table;
  // The function keysyms first, so Tab wins over ISO_Left_Tab for the tab key.
  for (std::uint32_t ks = 0xFF00; ks <= 0xFFFF; ++ks) {
    if (auto key = KeySyms::macKey(ks)) table.emplace(key->code, ks);
  }
  for (std::uint32_t ks = 0xFE00; ks <= 0xFEFF; ++ks) {
    if (auto key = KeySyms::macKey(ks)) table.emplace(key->code, ks);
  }
  // The modifier keys go back to the keys the viewer pressed: Command was Control, Control
  // was Super, Option was Alt.
  const std::pair<std::uint16_t, std::uint32_t> modifiers[] = {
      {0x37, XK_Control_L}, {0x36, XK_Control_R}, {0x3B, XK_Super_L},
      {0x3E, XK_Super_R},   {0x3A, XK_Alt_L},     {0x3D, XK_Alt_R},
      {0x38, XK_Shift_L},   {0x3C, XK_Shift_R},   {0x39, XK_Caps_Lock},
  };
  for (const auto& [code, ks] : modifiers) table[code] = ks;
  // The character keys of a US layout, as their unshifted characters.
  constexpr std::string_view unshifted = "abcdefghijklmnopqrstuvwxyz0123456789`-=[]\\;',./ ";
  for (const char c : unshifted) {
    if (auto code = KeySyms::usKey(static_cast<unsigned char>(c))) {
      table.emplace(*code, static_cast<unsigned char>(c));
    }
  }
  return table;
}

}  // namespace

struct X11Input::State {
  x11::DisplayPtr display;
  int minKeycode = 0, maxKeycode = 0;
  int shiftsHeld = 0;
  // Keys pressed for text, by character: the keycode, and whether Shift was pressed for it.
  struct Typed {
    KeyCode code;
    bool shifted;
  };
  std::unordered_map<char32_t, Typed> typed;
  // Spare keycodes mapped to a character, oldest first. They stay mapped until the input
  // goes away: an application reads the keyboard map when it handles the key event, which
  // may be well after the release, and would see nothing if the key had been unmapped.
  std::vector<std::pair<KeyCode, KeySym>> spares;

  ::Display* d() { return display.get(); }

  void flush() { XFlush(d()); }

  void moveTo(platform::Point at) {
    XTestFakeMotionEvent(d(), -1, static_cast<int>(std::lround(at.x)),
                         static_cast<int>(std::lround(at.y)), CurrentTime);
  }

  KeyCode spareKeycode() {
    int perCode = 0;
    const int count = maxKeycode - minKeycode + 1;
    x11::XPtr<KeySym> map(
        XGetKeyboardMapping(d(), static_cast<KeyCode>(minKeycode), count, &perCode));
    if (!map) return 0;
    for (int code = maxKeycode; code >= minKeycode; --code) {
      bool empty = true;
      for (int i = 0; i < perCode && empty; ++i) {
        empty = map.get()[(code - minKeycode) * perCode + i] == NoSymbol;
      }
      if (empty) return static_cast<KeyCode>(code);
    }
    return 0;
  }

  // A keycode that types `keysym` whatever the Shift state: one mapped before, a free one, or
  // else the spare used longest ago that is not held down.
  KeyCode spareFor(KeySym keysym) {
    for (const auto& [code, sym] : spares) {
      if (sym == keysym) return code;
    }
    KeyCode code = spareKeycode();
    if (code == 0) {
      for (auto it = spares.begin(); it != spares.end(); ++it) {
        bool held = false;
        for (const auto& [c, t] : typed) held = held || t.code == it->first;
        if (!held) {
          code = it->first;
          spares.erase(it);
          break;
        }
      }
      if (code == 0) return 0;
    }
    mapSpare(code, keysym);
    spares.emplace_back(code, keysym);
    return code;
  }

  void mapSpare(KeyCode code, KeySym keysym) {
    KeySym syms[2] = {keysym, keysym};  // the same with and without Shift
    XChangeKeyboardMapping(d(), code, 2, syms, 1);
    XSync(d(), False);
  }
};

X11Input::X11Input(Options options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {
  state_->display = x11::open(options_.display);
  int event, error, major, minor;
  if (!XTestQueryExtension(state_->d(), &event, &error, &major, &minor)) {
    throw std::runtime_error("The X server lacks the XTEST extension.");
  }
  XDisplayKeycodes(state_->d(), &state_->minKeycode, &state_->maxKeycode);
}

bool X11Input::available(const std::string& display) {
  try {
    const x11::DisplayPtr connection = x11::open(display);
    int event, error, major, minor;
    return XTestQueryExtension(connection.get(), &event, &error, &major, &minor);
  } catch (const std::runtime_error&) {
    return false;
  }
}

X11Input::~X11Input() {
  std::lock_guard guard(lock_);
  // The spare keycodes are given back.
  for (const auto& [code, keysym] : state_->spares) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(state_->d(), code, 2, none, 1);
  }
  XSync(state_->d(), False);
}

std::uint32_t X11Input::keysymFor(std::uint16_t code) {
  static const auto table = buildKeysymTable();
  const auto it = table.find(code);
  return it == table.end() ? 0 : it->second;
}

std::uint32_t X11Input::keysymOfText(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000u | static_cast<std::uint32_t>(c);
}

void X11Input::postMotion(platform::MouseEvent, platform::Point at, platform::MouseButton,
                          std::uint64_t) {
  std::lock_guard guard(lock_);
  state_->moveTo(at);
  state_->flush();
}

void X11Input::postButton(platform::MouseEvent type, platform::Point at,
                          platform::MouseButton button, int, std::uint64_t) {
  using platform::MouseEvent;
  // X11 applications count clicks themselves from the event times, so the click state has
  // no carrier here.
  const bool press = type == MouseEvent::leftDown || type == MouseEvent::rightDown ||
                     type == MouseEvent::otherDown;
  const unsigned number = button == platform::MouseButton::left    ? 1
                          : button == platform::MouseButton::right ? 3
                                                                   : 2;
  std::lock_guard guard(lock_);
  state_->moveTo(at);
  XTestFakeButtonEvent(state_->d(), number, press ? True : False, CurrentTime);
  state_->flush();
}

void X11Input::postScroll(int vertical, int horizontal, std::uint64_t) {
  std::lock_guard guard(lock_);
  // One notch is one click of the wheel buttons: 4 up, 5 down, 6 left, 7 right.
  auto click = [&](unsigned button) {
    XTestFakeButtonEvent(state_->d(), button, True, CurrentTime);
    XTestFakeButtonEvent(state_->d(), button, False, CurrentTime);
  };
  if (vertical > 0) click(4);
  if (vertical < 0) click(5);
  if (horizontal > 0) click(6);
  if (horizontal < 0) click(7);
  state_->flush();
}

void X11Input::postKey(std::uint16_t code, bool down, std::uint64_t) {
  const std::uint32_t keysym = keysymFor(code);
  if (keysym == 0) return;
  std::lock_guard guard(lock_);
  const KeyCode keycode = XKeysymToKeycode(state_->d(), keysym);
  if (keycode == 0) return;  // the layout has no such key
  if (keysym == XK_Shift_L || keysym == XK_Shift_R) state_->shiftsHeld += down ? 1 : -1;
  if (state_->shiftsHeld < 0) state_->shiftsHeld = 0;
  XTestFakeKeyEvent(state_->d(), keycode, down ? True : False, CurrentTime);
  state_->flush();
}

void X11Input::postText(char32_t character, bool down) {
  std::lock_guard guard(lock_);
  State& s = *state_;
  ::Display* d = s.d();
  if (!down) {
    const auto it = s.typed.find(character);
    if (it == s.typed.end()) return;
    const State::Typed typed = it->second;
    s.typed.erase(it);
    XTestFakeKeyEvent(d, typed.code, False, CurrentTime);
    if (typed.shifted) {
      XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Shift_L), False, CurrentTime);
    }
    s.flush();
    return;
  }
  if (s.typed.count(character)) return;  // already down

  const KeySym keysym = keysymOfText(character);
  State::Typed typed{0, false};
  const KeyCode existing = XKeysymToKeycode(d, keysym);
  if (existing != 0) {
    const bool plain = XkbKeycodeToKeysym(d, existing, 0, 0) == keysym;
    const bool shifted = XkbKeycodeToKeysym(d, existing, 0, 1) == keysym;
    if (plain && s.shiftsHeld == 0) {
      typed.code = existing;
    } else if (shifted) {
      typed.code = existing;
      typed.shifted = s.shiftsHeld == 0;
    }
  }
  if (typed.code == 0) {
    typed.code = s.spareFor(keysym);
    if (typed.code == 0) return;  // no key is free to carry it
  }
  if (typed.shifted) XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Shift_L), True, CurrentTime);
  XTestFakeKeyEvent(d, typed.code, True, CurrentTime);
  s.typed.emplace(character, typed);
  s.flush();
}

void X11Input::setClipboard(const std::string& text) {
  if (options_.clipboard) options_.clipboard(text);
}

double X11Input::uptime() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
