/*
 * Scans the file's contents line by line for one key, unquotes its value and keeps the latest
 * match. Blank lines, comments and other keys are skipped, so a malformed line doesn't stop the
 * search.
 */
#include "ui/MachineInfo.hpp"

namespace ui {

namespace {

// The carriage return is here so that CRLF line ends don't become part of a value.
constexpr std::string_view kBlanks = " \t\r";

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// One value with its quotes and escapes undone. Whitespace outside quotes ends it, as a
// second word would not belong to the assignment.
std::string unquoted(std::string_view value) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (c == '\'') {
      const std::size_t close = value.find('\'', i + 1);
      // An unclosed quote takes the rest of the value; i then passes the end and the loop stops.
      const std::size_t end = close == std::string_view::npos ? value.size() : close;
      out.append(value.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        // Inside double quotes a backslash only escapes the characters the shell lets it.
        if (value[i] == '\\' && i + 1 < value.size() &&
            std::string_view("\"\\$`").find(value[i + 1]) != std::string_view::npos) {
          ++i;
        }
        out += value[i++];
      }
      ++i;
    } else if (c == '\\' && i + 1 < value.size()) {
      out += value[i + 1];
      i += 2;
    } else if (kBlanks.find(c) != std::string_view::npos) {
      break;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> prettyHostname(std::string_view contents) {
  constexpr std::string_view key = "PRETTY_HOSTNAME";
  std::optional<std::string> found;
  while (!contents.empty()) {
    const std::size_t end = contents.find('\n');
    const std::string_view line = trimmed(contents.substr(0, end));
    contents = end == std::string_view::npos ? std::string_view() : contents.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || trimmed(line.substr(0, equals)) != key) continue;
    found = unquoted(trimmed(line.substr(equals + 1)));
  }
  // A last assignment that is empty gives none, even after an earlier one with a name.
  if (found && found->empty()) return std::nullopt;
  return found;
}

}  // namespace ui
