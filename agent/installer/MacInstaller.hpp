#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "unattended/AgentPaths.hpp"
#include "unattended/InstalledAgentConfig.hpp"

// The small system helpers the whole agent uses: its one log facility, a process runner and
// the console user. No state of their own besides the log's settings; callable from any
// thread.
namespace MacInstaller {

inline constexpr std::string_view kLogPath = agentPaths::logFile;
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

// The program folder of an executable: the folder it lies in, which holds its `version` and
// its signed manifest.
std::filesystem::path bundleOf(const std::filesystem::path& executable);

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
// command's standard error, trimmed, or "The installer stopped." when it wrote nothing. A
// system without pkexec gets a sentence saying there is no administrator prompt, and the log
// gets the cause.
//
// A stop requested on `cancel` ends a prompt that is still waiting for the password
// (cancelled: nothing ran as root). A command that already runs as root cannot be stopped by
// this user; its outcome is waited for and returned as usual.
Elevated runAsAdministrator(const std::vector<std::string>& arguments, std::stop_token cancel = {});

// Whether root may run `executable`: it is a regular file and it and every folder from `from`
// (included) down to it are owned by root, writable by nobody else and no symbolic link.
bool trustedByRoot(const std::filesystem::path& from, const std::filesystem::path& executable);

// The program the administrator-run actions run as root: the installed copy, else the packaged
// program (both under `root`), else `own` when only root can change it (a build of a
// developer's own, in root's folders). Never a downloaded copy a user could have changed: that
// is only ever handed to the trusted program with --source, which checks its signature and
// version before using anything of it. None when no such program exists.
std::optional<std::filesystem::path> trustedExecutable(const std::filesystem::path& root,
                                                       const std::filesystem::path& own);

// The root folder from kRootVariable when it names an absolute folder, else "/".
std::filesystem::path configuredRoot();

// The user side of installing from `executable`'s program folder (this one unless told):
// writes the configuration as a request file into a private temporary folder, runs the
// trusted program (trustedExecutable) with "--install-from", the request, "--source" and the
// folder through the prompt (`cancel` as for runAsAdministrator), and reads the root side's
// result file when that fails. Nothing on success, else the sentence to show. The request, the
// result and their folder are always removed.
std::optional<std::string> installElevated(
    const InstalledAgentConfig& config, std::stop_token cancel = {},
    const std::filesystem::path& executable = executablePath());

// The user sides of updating the installed copy from `executable`'s program folder
// ("--update-installed --source FOLDER") and of removing unattended access ("--uninstall"),
// run by the trusted program. Nothing on success, else the sentence to show.
std::optional<std::string> updateElevated(
    const std::filesystem::path& executable = executablePath());
std::optional<std::string> uninstallElevated(
    const std::filesystem::path& executable = executablePath());

// ---- The root side -------------------------------------------------------------------------

// The installation's fixed places besides those of InstalledAgentFiles. All are absolute on
// the installed system and resolved under the root folder of a Machine.
inline constexpr std::string_view kScreenPlist = agentPaths::screenUnit;
inline constexpr std::string_view kDaemonWants = agentPaths::daemonWants;
inline constexpr std::string_view kScreenWants = agentPaths::screenWants;
inline constexpr std::string_view kInstalledProgram = agentPaths::installedProgram;
inline constexpr std::string_view kInstalledExecutable = agentPaths::installedExecutable;
inline constexpr std::string_view kPackagedProgram = agentPaths::packagedProgram;
inline constexpr std::string_view kPackagedExecutable = agentPaths::packagedExecutable;
inline constexpr std::string_view kLocalSocket = agentPaths::localSocket;
inline constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
inline constexpr std::string_view kPkill = "/usr/bin/pkill";
inline constexpr const char* kDaemonUnit = "net.quillmarch.agent.service";
inline constexpr const char* kScreenUnit = "net.quillmarch.agent.screen.service";
// The environment setting that moves the root folder, for tests of the real program. The
// service definitions never set it and pkexec clears the environment, so an installed agent
// and an elevated installer always work on "/".
inline constexpr const char* kRootVariable = "QUILLMARCH_ROOT";

// The system the root actions work on: the root folder every fixed path lies under (the
// tools they run included), this process's bundle, how commands are run and who is at the
// console, and the release key that signs updates. The program uses `current()`; tests give a
// temporary root, a recording runner and their own key. Whether the process is root is never
// part of it: that is always asked of the kernel.
struct Machine {
  std::filesystem::path root = "/";
  std::filesystem::path bundle;
  std::function<int(const std::string& path, const std::vector<std::string>& arguments)> run;
  std::function<std::optional<std::uint32_t>()> consoleUser;
  std::vector<std::uint8_t> releaseKey;

  std::filesystem::path resolve(std::string_view fixedPath) const;
  // Runs a fixed tool (kSystemctl, kPkill) under the root.
  int runTool(std::string_view tool, const std::vector<std::string>& arguments) const;

  // configuredRoot(); this process's program folder; the real runner; logind's console user under
  // the root; the deployment's key.
  static Machine current();
};

// The two service definitions as systemd unit files, naming the installed executable under
// the machine's root (quoted, so that a test root with any name stays one argument).
std::string daemonUnit(const Machine& machine);
std::string screenUnit(const Machine& machine);

// Installs unattended access from the request file the user side wrote: checks it, stops the
// old services, lays down the bundle, the configuration and the service definitions and
// starts the services. 0 on success; on failure 1, with the sentence in the file named like
// the request followed by ".result". Nothing is stopped or written before the request is
// known to be complete.
int installFrom(const std::filesystem::path& request, const Machine& machine = Machine::current());

// Writes a service definition atomically, mode 0644, owner 0:0. Fails with the system's error.
void writePlist(const std::filesystem::path& path, const std::string& definition);

// Enables and starts the daemon, enables the screen helper for every user and starts it for
// the console's user. Fails with "Your system couldn't start the system helper." when the daemon
// does not start, and with "Your system couldn't start the screen helper." only when it is
// required.
void startHelpers(const Machine& machine, bool requireScreenHelper);

// Stops and disables both services and ends screen helpers of other sessions; every step
// runs whatever the previous one's outcome.
void stopAll(const Machine& machine);

// A program folder copied into a new root-only staging folder beside the installed copy, and
// checked there: its signature verifies with the machine's release key and its signed version
// is not older than the installed copy's. Fails with "The downloaded agent's signature
// couldn't be verified." or a sentence naming both versions, leaving nothing behind. The
// staging folder goes when this is destroyed, unless a failed rollback left the previous
// installed copy in it, which is then the only copy of the installed agent.
struct Staged {
  Staged(const Machine& machine, const std::filesystem::path& source);
  ~Staged();
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  std::filesystem::path folder, copy, previous;
};

// Replaces the installed copy with the machine's program folder (`bundle`: the one named by
// --source, else this process's), only when the copy is Staged, and rolls back when the
// services do not come up. 0 on success; on failure 1 and
// the sentence on standard error.
int updateInstalled(const Machine& machine = Machine::current());

// Removes every file of the installation and stops its services, the daemon last (when the
// daemon runs this itself, that ends its own process). 1 at once when not root.
int uninstall(const Machine& machine = Machine::current());

}  // namespace MacInstaller
