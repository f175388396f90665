#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The keymap of the agent's virtual keyboard, written by the agent itself: a virtual keyboard
// brings its own keymap, so no layout of the desktop needs to have a key for what is typed.
// It starts with the keys the input side's key codes stand for (the character keys of a US layout
// with their shifted characters, the editing, function and modifier keys) and gives any other
// keysym that text needs a key of its own on the fly, up to the last XKB keycode; then the
// added key used longest ago that is not held down carries the new keysym instead.
namespace wayland::wlr {

class Keymap {
 public:
  Keymap();

  struct Key {
    std::uint32_t keycode = 0;  // XKB keycode (the evdev code plus 8)
    bool shift = false;         // the keysym is the key's second level
  };
  // The key that types `keysym`, if the keymap has one.
  std::optional<Key> find(std::uint32_t keysym) const;
  // Gives `keysym` a key (unless it has one); `held` tells whether a keycode is down, and a
  // held key is never given another keysym. None when every key that could carry it is held.
  // Whether the keymap changed is in `changed`.
  std::optional<Key> add(std::uint32_t keysym, const std::function<bool(std::uint32_t)>& held,
                         bool& changed);

  // The keymap as XKB text (format XKB_V1), without the terminating NUL.
  std::string text() const;

  // The real modifier (as a mask of this keymap: Shift 1, Lock 2, Control 4, Mod1 8, Mod4 64)
  // that a modifier keysym sets, or 0.
  static std::uint32_t modifierOf(std::uint32_t keysym);
  static constexpr std::uint32_t kShift = 1, kLock = 2;

 private:
  struct Entry {
    std::uint32_t keycode;
    std::uint32_t plain, shifted;  // shifted 0: one level
    bool letter;
  };
  std::vector<Entry> keys_;
  std::size_t fixed_ = 0;   // keys_[0, fixed_) are the base keys; the rest were added, oldest first
  std::uint32_t next_ = 0;  // the lowest keycode never given out
};

}  // namespace wayland::wlr
