/*
 * Looks up keysyms in constant tables, along two separate paths. Keys that type no character go
 * straight from keysym to key code through macKey. Characters take two steps: character turns the
 * keysym into a code point, and usKey reduces that to its unshifted form and finds the key. An
 * empty result means the path has no answer. The tables are built on first use and not changed
 * afterwards.
 */
#include "rfb/KeySyms.hpp"

#include <array>
#include <unordered_map>

namespace KeySyms {
namespace {

using Map = std::unordered_map<std::uint32_t, MacKey>;

// The initialisation of a local static runs once, even with several threads calling, and the
// reference stays valid afterwards. Several keysyms may share a key code, as 0xFFE9 and 0xFFE7 do,
// so the table can't be reversed.
const Map& special() {
  static const Map map = [] {
    Map m = {
        {0xFF08, {0x33, {}}},
        {0xFF09, {0x30, {}}},
        {0xFE20, {0x30, {}}},
        {0xFF0D, {0x24, {}}},
        {0xFF1B, {0x35, {}}},
        {0xFFFF, {0x75, {}}},
        {0xFF50, {0x73, {}}},
        {0xFF57, {0x77, {}}},
        {0xFF55, {0x74, {}}},
        {0xFF56, {0x79, {}}},
        {0xFF51, {0x7B, {}}},
        {0xFF52, {0x7E, {}}},
        {0xFF53, {0x7C, {}}},
        {0xFF54, {0x7D, {}}},
        {0xFF63, {0x72, {}}},
        {0xFFE1, {0x38, Modifier::shift}},
        {0xFFE2, {0x3C, Modifier::shift}},
        {0xFFE3, {0x37, Modifier::command}},
        {0xFFE4, {0x36, Modifier::command}},
        {0xFFEB, {0x3B, Modifier::control}},
        {0xFFEC, {0x3E, Modifier::control}},
        {0xFFE9, {0x3A, Modifier::option}},
        {0xFFEA, {0x3D, Modifier::option}},
        {0xFFE7, {0x3A, Modifier::option}},
        {0xFFE8, {0x3D, Modifier::option}},
        {0xFE03, {0x3D, Modifier::option}},
        {0xFFE5, {0x39, Modifier::capsLock}},
        {0xFF8D, {0x4C, {}}},
        {0xFFAA, {0x43, {}}},
        {0xFFAB, {0x45, {}}},
        {0xFFAD, {0x4E, {}}},
        {0xFFAE, {0x41, {}}},
        {0xFFAF, {0x4B, {}}},
        {0xFFBD, {0x51, {}}},
    };
    // The codes skip 0x5A between the eighth and ninth entries, so they are listed rather than
    // computed.
    constexpr std::array<std::uint16_t, 10> keypad = {0x52, 0x53, 0x54, 0x55, 0x56,
                                                      0x57, 0x58, 0x59, 0x5B, 0x5C};
    for (std::uint32_t i = 0; i < keypad.size(); ++i) m[0xFFB0 + i] = {keypad[i], {}};
    constexpr std::array<std::uint16_t, 20> function = {0x7A, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62,
                                                        0x64, 0x65, 0x6D, 0x67, 0x6F, 0x69, 0x6B,
                                                        0x71, 0x6A, 0x40, 0x4F, 0x50, 0x5A};
    // Keysyms run consecutively from 0xFFBE for F1 while the key codes do not: F1 gives 0x7A and
    // F20, at 0xFFD1, gives 0x5A.
    for (std::uint32_t i = 0; i < function.size(); ++i) m[0xFFBE + i] = {function[i], {}};
    return m;
  }();
  return map;
}

// Holds unshifted characters alone. The code for 'a' is 0, so a code of zero must not be taken to
// mean that no key was found.
const std::unordered_map<char32_t, std::uint16_t>& usKeys() {
  static const std::unordered_map<char32_t, std::uint16_t> map = {
      {U'a', 0x00}, {U's', 0x01},  {U'd', 0x02}, {U'f', 0x03}, {U'h', 0x04},  {U'g', 0x05},
      {U'z', 0x06}, {U'x', 0x07},  {U'c', 0x08}, {U'v', 0x09}, {U'b', 0x0B},  {U'q', 0x0C},
      {U'w', 0x0D}, {U'e', 0x0E},  {U'r', 0x0F}, {U'y', 0x10}, {U't', 0x11},  {U'1', 0x12},
      {U'2', 0x13}, {U'3', 0x14},  {U'4', 0x15}, {U'6', 0x16}, {U'5', 0x17},  {U'=', 0x18},
      {U'9', 0x19}, {U'7', 0x1A},  {U'-', 0x1B}, {U'8', 0x1C}, {U'0', 0x1D},  {U']', 0x1E},
      {U'o', 0x1F}, {U'u', 0x20},  {U'[', 0x21}, {U'i', 0x22}, {U'p', 0x23},  {U'l', 0x25},
      {U'j', 0x26}, {U'\'', 0x27}, {U'k', 0x28}, {U';', 0x29}, {U'\\', 0x2A}, {U',', 0x2B},
      {U'/', 0x2C}, {U'n', 0x2D},  {U'm', 0x2E}, {U'.', 0x2F}, {U'`', 0x32},  {U' ', 0x31},
  };
  return map;
}

// Each shifted US character to the character of its unshifted key.
const std::unordered_map<char32_t, char32_t>& shifted() {
  static const std::unordered_map<char32_t, char32_t> map = {
      {U'!', U'1'}, {U'@', U'2'}, {U'#', U'3'},  {U'$', U'4'}, {U'%', U'5'},  {U'^', U'6'},
      {U'&', U'7'}, {U'*', U'8'}, {U'(', U'9'},  {U')', U'0'}, {U'_', U'-'},  {U'+', U'='},
      {U'{', U'['}, {U'}', U']'}, {U'|', U'\\'}, {U':', U';'}, {U'"', U'\''}, {U'<', U','},
      {U'>', U'.'}, {U'?', U'/'}, {U'~', U'`'},
  };
  return map;
}

}  // namespace

std::optional<MacKey> macKey(std::uint32_t keysym) {
  const auto& map = special();
  auto it = map.find(keysym);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<char32_t> character(std::uint32_t keysym) {
  // Latin-1 keysyms equal their code points. The gap from 127 to 159 holds control characters.
  if ((keysym >= 32 && keysym <= 126) || (keysym >= 160 && keysym <= 255)) {
    return static_cast<char32_t>(keysym);
  }
  // 0x010020AC gives U+20AC, the euro sign. Values below 0x01000100 are refused, as those
  // characters have the direct keysyms above.
  if (keysym >= 0x01000100 && keysym <= 0x0110FFFF) {
    // Surrogates are halves of UTF-16 pairs, not characters.
    if (keysym >= 0x0100D800 && keysym <= 0x0100DFFF) return std::nullopt;
    return static_cast<char32_t>(keysym - 0x01000000);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> usKey(char32_t c) {
  // Only ASCII characters are on the US layout. Of all characters outside ASCII only the
  // Kelvin sign lower-cases to one (k); every other lower-cases to something not on it.
  if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  if (c == U'\u212A') c = U'k';
  // Runs before the key lookup because usKeys lacks shifted symbols: '!' becomes '1', which gives
  // 0x12.
  if (auto it = shifted().find(c); it != shifted().end()) c = it->second;
  const auto& keys = usKeys();
  auto it = keys.find(c);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

}  // namespace KeySyms
