/*
 * Answers whether an agent is installed, for whom and under which ID, by looking at fixed files
 * under a root folder. Both queries test the service definition first, so leftover owner or ID
 * files alone don't count as an installation.
 */
#include "unattended/InstalledAgentFiles.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include "base/Text.hpp"
#include "unattended/Unattended.hpp"

namespace {

// The file as UTF-8 text with white space and line ends trimmed; none when unreadable.
std::optional<std::string> readTrimmed(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::validUtf8(text)) return std::nullopt;
  const char* space = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::filesystem::path InstalledAgentFiles::resolve(std::string_view fixedPath) const {
  // Joining an absolute path would replace the root, so its leading slash is removed first:
  // "/etc/a" under "/tmp/t" becomes "/tmp/t/etc/a".
  return root_ / std::filesystem::path(fixedPath).relative_path();
}

std::optional<std::string> InstalledAgentFiles::installedFor() const {
  // With an error code, exists returns false instead of throwing when the path can't be examined.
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
