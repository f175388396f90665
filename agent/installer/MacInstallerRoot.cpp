// The root side of installing: the service definitions, starting and stopping the services
// and laying down an installation from the user side's request.

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/Errors.hpp"
#include "installer/BundleSignature.hpp"
#include "installer/InstallerFiles.hpp"
#include "installer/MacInstaller.hpp"
#include "platform/UserTexts.hpp"
#include "unattended/InstalledAgentFiles.hpp"

namespace MacInstaller {
namespace {

namespace fs = std::filesystem;

// agent.json is about a kilobyte; anything far larger is not a request.
constexpr std::size_t kRequestLimit = 64 * 1024;

// One argument of a unit's command line: double-quoted, with the characters that systemd
// would otherwise read as an escape, a specifier or a variable written out.
std::string quotedArgument(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// A path given as the rest of a unit's line: only specifiers need writing out.
std::string plainPath(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Files laid down for everyone to read, whose outcome the install does not depend on.
void writeReadable(const fs::path& path, const std::string& text) {
  try {
    installerFiles::writeAtomically(path, text, 0644, installerFiles::Owner{});
  } catch (const std::exception&) {
  }
}

// The result file is written by root into a folder the requester chose: never through a
// symbolic link someone put there.
void writeResult(const fs::path& request, const std::string& text) {
  try {
    // Written beside and renamed over: a link planted at the name is replaced, not followed.
    installerFiles::writeAtomically(request.string() + ".result", text, 0644);
  } catch (const std::exception&) {
  }
}

}  // namespace

fs::path Machine::resolve(std::string_view fixedPath) const {
  return root / fs::path(fixedPath).relative_path();
}

int Machine::runTool(std::string_view tool, const std::vector<std::string>& arguments) const {
  return run(resolve(tool).string(), arguments);
}

fs::path configuredRoot() {
  if (const char* value = std::getenv(kRootVariable);
      value != nullptr && fs::path(value).is_absolute()) {
    return value;
  }
  return "/";
}

Machine Machine::current() {
  Machine machine;
  machine.root = configuredRoot();
  machine.bundle = bundleOf(executablePath());
  machine.run = MacInstaller::run;
  machine.consoleUser = [runtime = machine.resolve("/run/systemd")] {
    return MacInstaller::consoleUser(runtime);
  };
  machine.releaseKey = BundleSignature::releaseKey();
  return machine;
}

std::string daemonUnit(const Machine& machine) {
  return "[Unit]\n"
         "Description=Quillmarch Agent\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         quotedArgument(machine.resolve(kInstalledExecutable).string()) +
         " --daemon\n"
         "Restart=always\n"
         "RestartSec=10\n"
         "StandardError=append:" +
         plainPath(machine.resolve(kLogPath).string()) +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string screenUnit(const Machine& machine) {
  const std::string executable = machine.resolve(kInstalledExecutable).string();
  // Started in every graphical session once the desktop has handed its service manager what
  // its programs need (DISPLAY, or WAYLAND_DISPLAY and the session bus, which GNOME does before
  // the target is reached), the login window's session of the display manager's own user
  // included. The condition keeps it from starting again, in sessions that outlive a removal,
  // once unattended access is gone.
  return "[Unit]\n"
         "Description=Quillmarch Agent screen helper\n"
         "PartOf=graphical-session.target\n"
         "After=graphical-session.target\n"
         "ConditionPathExists=" +
         plainPath(executable) +
         "\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         quotedArgument(executable) +
         " --screen\n"
         "Restart=always\n"
         "RestartSec=10\n"
         "\n"
         "[Install]\n"
         "WantedBy=graphical-session.target\n";
}

void writePlist(const fs::path& path, const std::string& definition) {
  installerFiles::makeFolders(path.parent_path(), 0755);
  installerFiles::writeAtomically(path, definition, 0644, installerFiles::Owner{});
}

void startHelpers(const Machine& machine, bool requireScreenHelper) {
  if (machine.runTool(kSystemctl, {"enable", "--now", kDaemonUnit}) != 0) {
    throw ShareError(std::string(texts::systemHelperFailed));
  }
  // Enabled for every user, the helper starts in each graphical session from now on.
  bool screenStarted = machine.runTool(kSystemctl, {"--global", "enable", kScreenUnit}) == 0;
  if (const auto user = machine.consoleUser()) {
    screenStarted = machine.runTool(kSystemctl, {"--user", installerFiles::userManagerOption(*user),
                                                 "start", kScreenUnit}) == 0 &&
                    screenStarted;
  }
  if (!screenStarted && requireScreenHelper) {
    throw ShareError(std::string(texts::screenHelperFailed));
  }
}

void stopAll(const Machine& machine) {
  if (const auto user = machine.consoleUser()) {
    machine.runTool(kSystemctl,
                    {"--user", installerFiles::userManagerOption(*user), "stop", kScreenUnit});
  }
  machine.runTool(kSystemctl, {"--global", "disable", kScreenUnit});
  machine.runTool(kPkill, {"-f", machine.resolve(kInstalledExecutable).string() + " --screen"});
  machine.runTool(kSystemctl, {"disable", kDaemonUnit});
  machine.runTool(kSystemctl, {"stop", kDaemonUnit});
}

int installFrom(const fs::path& request, const Machine& machine) {
  try {
    if (::getuid() != 0) throw ShareError("Installing needs administrator rights.");
    const InstalledAgentConfig config =
        InstalledAgentConfig::decode(installerFiles::readBounded(request, kRequestLimit));
    if (!config.isComplete()) throw ShareError("The install request was incomplete.");
    std::error_code ignored;
    fs::remove(request, ignored);

    // Anything but the installed copy itself is copied and checked before a service is
    // stopped: a copy that is not signed, or older than what is installed, changes nothing.
    const fs::path installed = machine.resolve(kInstalledProgram);
    const fs::path source = fs::canonical(machine.bundle);
    std::optional<Staged> staged;
    if (source != fs::weakly_canonical(installed)) staged.emplace(machine, source);

    stopAll(machine);

    if (staged) {
      fs::remove_all(installed, ignored);
      fs::rename(staged->copy, installed);
    }

    const InstalledAgentFiles files(machine.root);
    installerFiles::makeFolders(files.resolve(InstalledAgentFiles::dataFolder), 0755);
    // The log file's folder (there on every system, but not in an empty test root), which the
    // daemon's standard error is appended to as well.
    installerFiles::makeFolders(machine.resolve(kLogPath).parent_path(), 0755);
    const fs::path configPath = files.resolve(InstalledAgentFiles::configPath);
    installerFiles::writeAtomically(configPath, config.encoded(), 0600, installerFiles::Owner{});
    fs::permissions(configPath, fs::perms::owner_read | fs::perms::owner_write);
    if (::chown(configPath.c_str(), 0, 0) != 0) {
      throw fs::filesystem_error("chown", configPath,
                                 std::error_code(errno, std::generic_category()));
    }
    writeReadable(files.resolve(InstalledAgentFiles::ownerPath), config.owner);
    writeReadable(files.resolve(InstalledAgentFiles::computerIdPath), config.hostId);

    writePlist(files.resolve(InstalledAgentFiles::daemonPlist), daemonUnit(machine));
    writePlist(machine.resolve(kScreenPlist), screenUnit(machine));

    startHelpers(machine, false);
    log("installed for " + config.owner + " (computer ID " + config.hostId.substr(0, 8) +
        "\u2026)");
    return 0;
  } catch (const std::exception& error) {
    writeResult(request, installerFiles::describe(error));
    return 1;
  }
}

}  // namespace MacInstaller
