/*
 * Checks the lookups that lead from a viewer's X11 keysym to a Mac key, each against a table of
 * inputs and exact results. Keysyms for special keys go through `macKey`, those for text through
 * `character`, and `usKey` finds the key code that types a character. An empty optional means that
 * the lookup has no answer, as `macKey` has none for 0x0061, which `character` turns into 'a'.
 */
#include "rfb/KeySyms.hpp"

#include <gtest/gtest.h>

using KeySyms::MacKey;
using KeySyms::Modifier;

TEST(KeySyms, SpecialKeys) {
  struct Case {
    std::uint32_t keysym;
    // Compared whole, so a right key code with the wrong modifier still fails.
    std::optional<MacKey> key;
  };
  for (const Case& c : {
           Case{0xFFE3, MacKey{0x37, Modifier::command}},  // Control_L becomes Command
           Case{0xFFE4, MacKey{0x36, Modifier::command}},
           Case{0xFFEB, MacKey{0x3B, Modifier::control}},  // Super_L becomes Control
           Case{0xFE03, MacKey{0x3D, Modifier::option}},
           Case{0xFFE5, MacKey{0x39, Modifier::capsLock}},
           Case{0xFFE2, MacKey{0x3C, Modifier::shift}},
           Case{0xFF08, MacKey{0x33, {}}},
           Case{0xFE20, MacKey{0x30, {}}},
           Case{0xFF63, MacKey{0x72, {}}},
           Case{0xFFB0, MacKey{0x52, {}}},
           Case{0xFFB5, MacKey{0x57, {}}},
           Case{0xFFB9, MacKey{0x5C, {}}},
           Case{0xFFBE, MacKey{0x7A, {}}},  // F1
           Case{0xFFC9, MacKey{0x6F, {}}},  // F12
           Case{0xFFD1, MacKey{0x5A, {}}},  // F20
           Case{0xFFD2, std::nullopt},      // F21
           Case{0x0061, std::nullopt},
       }) {
    EXPECT_EQ(KeySyms::macKey(c.keysym), c.key) << std::hex << c.keysym;
  }
}

TEST(KeySyms, Characters) {
  struct Case {
    std::uint32_t keysym;
    std::optional<char32_t> character;
  };
  for (const Case& c : {
           // Above Latin-1 a keysym is 0x01000000 plus the code point: 0x010020AC gives U+20AC.
           // Control codes, surrogates and values past U+10FFFF give nothing, nor does 0x01000041,
           // since 'A' has the direct keysym 0x41.
           Case{0x0061, U'a'}, Case{0x0020, U' '}, Case{0x007E, U'~'}, Case{0x00A0, U'\u00A0'},
           Case{0x00FF, U'\u00FF'}, Case{0x001F, std::nullopt}, Case{0x007F, std::nullopt},
           Case{0x0080, std::nullopt}, Case{0x009F, std::nullopt}, Case{0x010020AC, U'\u20AC'},
           Case{0x01000100, U'\u0100'}, Case{0x0110FFFF, U'\U0010FFFF'},
           Case{0x0100D800, std::nullopt}, Case{0x0100DFFF, std::nullopt},
           Case{0x01000041, std::nullopt}, Case{0x01110000, std::nullopt},
           Case{0xFF0D, std::nullopt}, Case{0x06C1, std::nullopt},  // a legacy Cyrillic keysym
       }) {
    EXPECT_EQ(KeySyms::character(c.keysym), c.character) << std::hex << c.keysym;
  }
}

TEST(KeySyms, UsKeys) {
  struct Case {
    char32_t character;
    // Optional because 0x00 is a real key code, that of 'a'.
    std::optional<std::uint16_t> code;
  };
  for (const Case& c : {
           // Shift is not part of the result, so 'a' and 'A' share a code, as do '|' and '\\'.
           Case{U'a', 0x00},
           Case{U'A', 0x00},
           Case{U'Z', 0x06},
           Case{U'!', 0x12},
           Case{U'@', 0x13},
           Case{U'~', 0x32},
           Case{U' ', 0x31},
           Case{U'"', 0x27},
           Case{U'?', 0x2C},
           Case{U'|', 0x2A},
           Case{U'\\', 0x2A},
           Case{U'\u212A', 0x28},
           Case{U'\u00E9', std::nullopt},
           Case{U'\u20AC', std::nullopt},
           Case{U'\n', std::nullopt},
       }) {
    // The cast prints a number; C++20 deletes streaming a char32_t to a narrow stream.
    EXPECT_EQ(KeySyms::usKey(c.character), c.code) << static_cast<std::uint32_t>(c.character);
  }
}
