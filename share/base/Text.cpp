/*
 * Repairs, checks and cuts UTF-8 text, keeping no state between calls. Repair walks the input with
 * a strict scanner that judges each byte as it comes. Validation and cutting instead size a
 * sequence from its lead byte alone; validation then checks the decoded value, while cutting
 * checks nothing more and counts exactly only on well-formed text.
 */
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

// The well-formed sequence at the start of `s` (`valid`), or the longest start of one that
// `s` begins with before it goes wrong, at least one byte. The ranges of the second byte are
// the ones that rule out overlong forms, surrogates and values past U+10FFFF.
struct Sequence {
  std::size_t length;
  bool valid;
};

// `s` must not be empty. For E2 82 41 the scan stops at 41 and gives {2, false}, so the decoder
// writes one U+FFFD and keeps the "A".
Sequence sequenceAt(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return {1, true};
  std::size_t follow = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    follow = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    follow = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    follow = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= follow; ++k) {
    if (k >= s.size()) return {k, false};
    const auto c = static_cast<unsigned char>(s[k]);
    if (c < low || c > high) return {k, false};
    // Only the second byte has a narrowed range; later ones may be any continuation byte.
    low = 0x80;
    high = 0xBF;
  }
  return {follow + 1, true};
}

}  // namespace

std::string decodeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Sequence sequence = sequenceAt(bytes);
    if (sequence.valid) {
      out.append(bytes.substr(0, sequence.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(sequence.length);
  }
  return out;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = sequenceLength(c);
    if (n == 0 || i + n > s.size()) return false;
    // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for n = 2, 3 or 4.
    std::uint32_t cp = n == 1 ? c : c & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The lead byte test lets overlong forms through: C0 80 decodes to 0 and is refused here.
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
  // A sequence cut off at the end can push `i` past the text.
  return std::string(s.substr(0, std::min(i, s.size())));
}

}  // namespace text
