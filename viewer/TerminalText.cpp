/*
 * Makes outside text fit for a terminal: decodeUtf8 runs first, then one pass over the bytes drops
 * control characters.
 */
#include "TerminalText.hpp"

#include "base/Text.hpp"

namespace TerminalText {

std::string printable(std::string_view text, bool keepTabs) {
  const std::string decoded = text::decodeUtf8(text);
  std::string out;
  out.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(decoded[i]);
    if (c == '\t' && keepTabs) {
      out.push_back('\t');
    } else if (c < 0x20 || c == 0x7F) {
      continue;
    } else if (c == 0xC2 && i + 1 < decoded.size() &&
               static_cast<unsigned char>(decoded[i + 1]) <= 0x9F) {
      ++i;  // U+0080 to U+009F: C1 controls, which some terminals obey like ESC sequences
    } else {
      // Longer characters pass byte by byte: in 0xC3 0xA9 neither byte meets a test above.
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace TerminalText
