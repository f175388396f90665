#pragma once

#include <cstdint>
#include <optional>

// Translation of the X11 keysyms that RFB key events carry into the virtual key codes of the
// Mac ANSI keyboard, which our input side posts. The viewer's Control keys become Command and
// its Super keys become Control, so a viewer's Control+C arrives as Command+C. Stateless and
// safe to call from any thread.
namespace KeySyms {

enum class Modifier { command, control, option, shift, capsLock };

struct MacKey {
  std::uint16_t code = 0;
  std::optional<Modifier> modifier;
  friend bool operator==(const MacKey&, const MacKey&) = default;
};

// The fixed key of a non-character keysym (editing, arrows, modifiers, keypad, F1–F20).
std::optional<MacKey> macKey(std::uint32_t keysym);

// The Unicode character (code point) a keysym stands for: Latin-1 keysyms and the
// 0x01000000-based Unicode keysyms; none for control and function keysyms or surrogates.
std::optional<char32_t> character(std::uint32_t keysym);

// The key code that types the character on a US layout, ignoring shift: capital A gives the
// A key, '!' gives the 1 key. None for characters the US layout lacks.
std::optional<std::uint16_t> usKey(char32_t character);

}  // namespace KeySyms
