/*
 * Keeps a table of keys, each with a keycode and one or two keysyms, and writes it out as an XKB
 * keymap. The constructor fills the base keys from the input side's key codes; add() then appends
 * keys for further keysyms, using fresh keycodes first and recycling added ones after 255. When
 * add() reports a change, text() must be sent to the compositor again before the new key is used.
 * The masks from modifierOf serve both the modifier_map lines here and the state WlrootsInput
 * sends.
 */
#include "platform/linux/wayland/WlrootsKeymap.hpp"

#include <X11/keysym.h>

#include <cstdio>
#include <unordered_map>

#include "platform/linux/X11Input.hpp"
#include "rfb/KeySyms.hpp"

namespace wayland::wlr {

namespace {

constexpr std::uint32_t kFirstKeycode = 9;   // 8 is the lowest XKB keycode; evdev 0 is no key
constexpr std::uint32_t kLastKeycode = 255;  // the highest X clients (Xwayland) can take

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return text;
}

}  // namespace

Keymap::Keymap() {
  // Each US character reached with Shift, by the unshifted character of its key.
  std::unordered_map<std::uint32_t, std::uint32_t> shiftedOf;
  // For '!' the US key is that of '1', so shiftedOf['1'] becomes '!'. A character that is its
  // key's own plain keysym is skipped.
  for (char32_t c = 0x21; c < 0x7F; ++c) {
    const auto code = KeySyms::usKey(c);
    if (!code) continue;
    const std::uint32_t plain = X11Input::keysymFor(*code);
    if (plain != 0 && plain != c) shiftedOf[plain] = c;
  }
  std::uint32_t keycode = kFirstKeycode;
  for (std::uint16_t code = 0; code < 0x80; ++code) {
    const std::uint32_t keysym = X11Input::keysymFor(code);
    // Key codes that share a keysym get one entry, the first, so a keysym has a single keycode
    // here.
    if (keysym == 0 || find(keysym)) continue;
    const auto shifted = shiftedOf.find(keysym);
    const bool letter = keysym >= 'a' && keysym <= 'z';
    // Keycodes run on without gaps. With 128 codes at most, the base keys end at 136 or lower,
    // which leaves at least 119 for added keysyms.
    keys_.push_back({keycode++, keysym, shifted == shiftedOf.end() ? 0 : shifted->second, letter});
  }
  fixed_ = keys_.size();
  next_ = keycode;
}

std::optional<Keymap::Key> Keymap::find(std::uint32_t keysym) const {
  // One-level entries store 0 as their shifted keysym, so a search for 0 would wrongly match one
  // of them.
  if (keysym == 0) return std::nullopt;
  for (const Entry& e : keys_) {
    if (e.plain == keysym) return Key{e.keycode, false};
    if (e.shifted == keysym) return Key{e.keycode, true};
  }
  return std::nullopt;
}

std::optional<Keymap::Key> Keymap::add(std::uint32_t keysym,
                                       const std::function<bool(std::uint32_t)>& held,
                                       bool& changed) {
  changed = false;
  if (auto key = find(keysym)) return key;
  if (keysym == 0) return std::nullopt;
  std::uint32_t keycode = 0;
  if (next_ <= kLastKeycode) {
    keycode = next_++;
  } else {
    // Starts at fixed_, so base keys are never recycled. Entries are in the order they were added,
    // and finding one again does not move it.
    for (std::size_t i = fixed_; i < keys_.size(); ++i) {
      if (held(keys_[i].keycode)) continue;
      keycode = keys_[i].keycode;
      // The recycled entry goes and comes back at the end with its new keysym, which keeps the
      // oldest-first order. Its old keysym no longer has a key.
      keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    // 0 can mean that none was free, because real keycodes start at 9.
    if (keycode == 0) return std::nullopt;
  }
  keys_.push_back({keycode, keysym, 0, false});
  changed = true;
  return Key{keycode, false};
}

std::string Keymap::text() const {
  std::string t = "xkb_keymap {\nxkb_keycodes \"quillmarch\" {\n  minimum = 8;\n  maximum = 255;\n";
  for (const Entry& e : keys_) {
    t += "  <K" + std::to_string(e.keycode) + "> = " + std::to_string(e.keycode) + ";\n";
  }
  // ALPHABETIC maps Shift and Lock to the second level separately but not together, so Shift with
  // Caps Lock gives the small letter again. TWO_LEVEL leaves Lock out, so Caps Lock does not turn
  // 1 into '!'.
  t += "};\n"
       "xkb_types \"quillmarch\" {\n"
       "  type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
       "  type \"TWO_LEVEL\" { modifiers = Shift; map[Shift] = Level2;\n"
       "    level_name[Level1] = \"Base\"; level_name[Level2] = \"Shift\"; };\n"
       "  type \"ALPHABETIC\" { modifiers = Shift+Lock; map[Shift] = Level2; map[Lock] = Level2;\n"
       "    level_name[Level1] = \"Base\"; level_name[Level2] = \"Caps\"; };\n"
       "};\n"
       "xkb_compat \"quillmarch\" {\n"
       "  interpret Any+AnyOf(all) { action = SetMods(modifiers = modMapMods, clearLocks); };\n"
       "  interpret Caps_Lock { action = LockMods(modifiers = Lock); };\n"
       "};\n"
       "xkb_symbols \"quillmarch\" {\n";
  // The modifier keys each set the real modifier the clients expect of them.
  std::unordered_map<std::uint32_t, std::string> modifierKeys;
  for (const Entry& e : keys_) {
    t += "  key <K" + std::to_string(e.keycode) + "> { ";
    if (e.shifted != 0) {
      // One-level keys name no type below; XKB picks ONE_LEVEL for a single keysym.
      t += std::string("type = \"") + (e.letter ? "ALPHABETIC" : "TWO_LEVEL") + "\", [ " +
           hex(e.plain) + ", " + hex(e.shifted) + " ] };\n";
    } else {
      t += "[ " + hex(e.plain) + " ] };\n";
    }
    // Collected here and written after the keys, as one list per modifier: Shift keys on keycodes
    // 20 and 21 would give "<K20>, <K21>".
    if (const std::uint32_t mod = modifierOf(e.plain)) {
      std::string& list = modifierKeys[mod];
      list += (list.empty() ? "<K" : ", <K") + std::to_string(e.keycode) + ">";
    }
  }
  const std::pair<std::uint32_t, const char*> names[] = {
      {1, "Shift"}, {2, "Lock"}, {4, "Control"}, {8, "Mod1"}, {64, "Mod4"}};
  for (const auto& [mask, name] : names) {
    const auto it = modifierKeys.find(mask);
    if (it != modifierKeys.end())
      t += std::string("  modifier_map ") + name + " { " + it->second + " };\n";
  }
  t += "};\n};\n";
  return t;
}

// The values are XKB's real modifier bits. They must agree with the names table in text(), or a
// mask sent by WlrootsInput would mean another modifier.
std::uint32_t Keymap::modifierOf(std::uint32_t keysym) {
  switch (keysym) {
    case XK_Shift_L:
    case XK_Shift_R:
      return 1;
    case XK_Caps_Lock:
      return 2;
    case XK_Control_L:
    case XK_Control_R:
      return 4;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
      return 8;
    case XK_Super_L:
    case XK_Super_R:
      return 64;
    default:
      return 0;
  }
}

}  // namespace wayland::wlr
