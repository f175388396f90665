#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The small system helpers the whole agent uses: its one log facility, a process runner and
// the console user. No state of their own besides the log's settings; callable from any
// thread.
namespace MacInstaller {

inline constexpr const char* kLogPath = "/Library/Logs/Quillmarch Agent.log";
inline constexpr std::uintmax_t kLogLimit = 1000000;

// Where and how `log` writes. The program uses the defaults ("/" and the real user ID);
// tests point the root at a temporary folder.
struct LogSettings {
  std::filesystem::path root = "/";
  std::function<bool()> isRoot;  // default: the real user ID is 0
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  bool systemLog = true;
  // Also hands each line to this, for development tools that show the log as they run.
  std::function<void(const std::string&)> echo;
};

void configureLog(LogSettings settings);

// One line to the system log (ident "net.quillmarch.agent") and, in a root process, to the
// log file: "<UTC ISO 8601>  <line>", the file emptied first once it has grown past 1,000,000
// bytes. Never fails.
void log(const std::string& line);

// Runs the program at `path` (no PATH search) with output to /dev/null and waits for it.
// Returns its exit status, or -1 when it could not be started.
int run(const std::string& path, const std::vector<std::string>& arguments);

// The user ID of the console's user: the active session of seat0, as logind records it
// under `runtime` (normally /run/systemd). None for the login screen (a greeter session), no
// session, or root.
std::optional<std::uint32_t> consoleUser(const std::filesystem::path& runtime = "/run/systemd");

}  // namespace MacInstaller
