#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "unattended/InstalledAgentConfig.hpp"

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

// This process's executable (/proc/self/exe resolved); empty when it cannot be read.
std::filesystem::path executablePath();

// The outcome of one command run through the administrator password prompt.
struct Elevated {
  enum class Outcome { done, cancelled, failed };
  Outcome outcome = Outcome::done;
  std::string message;  // only for `failed`: the sentence to show

  static Elevated done() { return {}; }
  static Elevated cancelled() { return {Outcome::cancelled, {}}; }
  static Elevated failed(std::string message) { return {Outcome::failed, std::move(message)}; }
  friend bool operator==(const Elevated&, const Elevated&) = default;
};

// Runs the argument list as root through polkit's `pkexec` (found on PATH), exec'd directly
// so no argument is ever re-read by a shell. Blocks until the prompt is answered and the
// command has exited. Exit 126 means the person dismissed the prompt; 127 means pkexec itself
// refused (not authorised, or no authentication agent to ask); any other failure carries the
// command's standard error, trimmed, or "The installer stopped." when it wrote nothing.
Elevated runAsAdministrator(const std::vector<std::string>& arguments);

// The user side of installing: writes the configuration as a request file into a private
// temporary folder, runs this executable with "--install-from" and the request through the
// prompt, and reads the root side's result file when that fails. Nothing on success, else the
// sentence to show. The request, the result and their folder are always removed.
std::optional<std::string> installElevated(const InstalledAgentConfig& config);

// The user sides of updating the installed copy from this one ("--update-installed") and of
// removing unattended access ("--uninstall"). Nothing on success, else the sentence to show.
std::optional<std::string> updateElevated();
std::optional<std::string> uninstallElevated();

}  // namespace MacInstaller
