/*
 * Walks the text once from left to right, copying it escaped and wrapping each marked stretch in a
 * bold tag.
 */
#include "ui/FormattedText.hpp"

namespace ui {

namespace {

void appendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        // Rich text would show a bare newline as a space.
        out += "<br>";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

std::string formattedHtml(std::string_view text) {
  constexpr std::string_view marker = "**";
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find(marker, at);
    if (open == std::string_view::npos) break;
    // An empty pair ("****") is not emphasis: it stays literal, like an unpaired marker.
    const std::size_t close = text.find(marker, open + marker.size() + 1);
    if (close == std::string_view::npos) break;
    // For "a **b** c", open is 2 and close is 5: "a " is copied, "b" becomes bold, and at moves to
    // 7.
    appendEscaped(out, text.substr(at, open - at));
    out += "<b>";
    appendEscaped(out, text.substr(open + marker.size(), close - open - marker.size()));
    out += "</b>";
    at = close + marker.size();
  }
  // Holds the rest after the last pair, unpaired marker included.
  appendEscaped(out, text.substr(at));
  return out;
}

}  // namespace ui
