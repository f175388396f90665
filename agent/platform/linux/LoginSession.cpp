#include "platform/linux/LoginSession.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

namespace loginSession {
namespace {

constexpr std::size_t kLongestFile = 65536;

std::string readBounded(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text(kLongestFile, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return text;
}

// A value of the text of one of logind's "KEY=value" state files.
std::optional<std::string> valueIn(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
      return std::string(line.substr(key.size() + 1));
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> stateValue(const fs::path& file, std::string_view key) {
  return valueIn(readBounded(file), key);
}

// Session IDs are short words of letters and digits ("4", "c2"); anything else is never
// turned into a path.
bool isSessionId(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c));
  });
}

std::optional<std::uint32_t> userIdOf(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool removePrefixAndSuffix(std::string_view& part, std::string_view prefix,
                           std::string_view suffix) {
  if (part.size() <= prefix.size() + suffix.size() || part.substr(0, prefix.size()) != prefix ||
      part.substr(part.size() - suffix.size()) != suffix) {
    return false;
  }
  part = part.substr(prefix.size(), part.size() - prefix.size() - suffix.size());
  return true;
}

// The session one control-group path names, or none. logind puts a user's sessions and
// service manager at fixed places, "/user.slice/user-<uid>.slice/session-<id>.scope" and
// "/user.slice/user-<uid>.slice/user@<uid>.service"; only those count. Deeper down the tree may
// be delegated to its user, who could name a group "session-<id>.scope" there.
std::optional<std::string> ofPath(std::string_view path, std::uint32_t uid,
                                  const fs::path& runtime) {
  const std::string slice = "/user.slice/user-" + std::to_string(uid) + ".slice/";
  if (path.substr(0, slice.size()) != slice) return std::nullopt;
  std::string_view part = path.substr(slice.size());
  part = part.substr(0, part.find('/'));
  if (std::string_view id = part; removePrefixAndSuffix(id, "session-", ".scope")) {
    if (!isSessionId(id)) return std::nullopt;
    return std::string(id);
  }
  if (part != "user@" + std::to_string(uid) + ".service") return std::nullopt;
  const auto display = stateValue(runtime / "users" / std::to_string(uid), "DISPLAY");
  if (!display || !isSessionId(*display)) return std::nullopt;
  return display;
}

}  // namespace

std::optional<std::string> ofProcess(std::string_view controlGroups, std::uint32_t uid,
                                     const fs::path& runtime) {
  // Lines are "hierarchy:controllers:path". systemd keeps its tree in the unified hierarchy
  // ("0::") or, on older layouts, in the named "name=systemd" one; no other line counts.
  std::size_t start = 0;
  while (start < controlGroups.size()) {
    std::size_t end = controlGroups.find('\n', start);
    if (end == std::string_view::npos) end = controlGroups.size();
    const std::string_view line = controlGroups.substr(start, end - start);
    start = end + 1;
    std::string_view path;
    if (line.substr(0, 3) == "0::") {
      path = line.substr(3);
    } else if (const auto first = line.find(':');
               first != std::string_view::npos && line.substr(first + 1, 13) == "name=systemd:") {
      path = line.substr(first + 14);
    } else {
      continue;
    }
    if (auto session = ofPath(path, uid, runtime)) return session;
  }
  return std::nullopt;
}

bool isOnConsole(const fs::path& runtime, const std::string& session, std::uint32_t uid) {
  if (!isSessionId(session)) return false;
  const fs::path seat = runtime / "seats" / "seat0";
  if (stateValue(seat, "ACTIVE") != session) return false;
  if (userIdOf(stateValue(seat, "ACTIVE_UID").value_or("")) != uid) return false;
  const std::string text = readBounded(runtime / "sessions" / session);
  if (userIdOf(valueIn(text, "UID").value_or("")) != uid) return false;
  if (valueIn(text, "SEAT") != "seat0") return false;
  // Any type: Wayland and X11 alike, and "tty" too, which is what logind records for an X
  // server a person started with startx from a text login, on that same console.
  const auto kind = valueIn(text, "CLASS");
  return kind == "user" || kind == "greeter";
}

bool isLoginWindow(const fs::path& runtime, const std::string& session) {
  return isSessionId(session) && stateValue(runtime / "sessions" / session, "CLASS") == "greeter";
}

std::string controlGroupsOf(const fs::path& proc, long pid) {
  return readBounded(proc / std::to_string(pid) / "cgroup");
}

}  // namespace loginSession
