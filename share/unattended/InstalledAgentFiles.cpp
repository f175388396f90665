#include "unattended/InstalledAgentFiles.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include "unattended/Unattended.hpp"

namespace {

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += n;
  }
  return true;
}

// The file as UTF-8 text with white space and line ends trimmed; none when unreadable.
std::optional<std::string> readTrimmed(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !validUtf8(text)) return std::nullopt;
  const char* space = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::filesystem::path InstalledAgentFiles::resolve(std::string_view fixedPath) const {
  return root_ / std::filesystem::path(fixedPath).relative_path();
}

std::optional<std::string> InstalledAgentFiles::installedFor() const {
  std::error_code ec;
  if (!std::filesystem::exists(resolve(daemonPlist), ec)) return std::nullopt;
  return readTrimmed(resolve(ownerPath)).value_or(std::string());
}

std::optional<std::string> InstalledAgentFiles::installedComputerId() const {
  std::error_code ec;
  if (!std::filesystem::exists(resolve(daemonPlist), ec)) return std::nullopt;
  auto id = readTrimmed(resolve(computerIdPath));
  if (!id || !Unattended::isHostId(*id)) return std::nullopt;
  return id;
}
