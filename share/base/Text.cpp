#include "base/Text.hpp"

#include <cstdint>

namespace text {
namespace {

std::size_t sequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 6) return 2;
  if ((c >> 4) == 14) return 3;
  if ((c >> 3) == 30) return 4;
  return 0;
}

}  // namespace

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = sequenceLength(c);
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += n;
  }
  return true;
}

std::string firstCharacters(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < s.size() && taken < count; ++taken) {
    const std::size_t n = sequenceLength(static_cast<unsigned char>(s[i]));
    i += n == 0 ? 1 : n;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

}  // namespace text
