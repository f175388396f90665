// The root side of updating the installed copy and of removing unattended access.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/Errors.hpp"
#include "installer/BundleSignature.hpp"
#include "installer/InstallerFiles.hpp"
#include "installer/MacInstaller.hpp"
#include "unattended/InstalledAgentFiles.hpp"

namespace MacInstaller {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kConfigLimit = 64 * 1024;
constexpr const char* kNoInstallation = "There is no complete installation to update.";
constexpr const char* kNotVerified = "The downloaded agent's signature couldn't be verified.";

std::string upperCaseUuid() {
  std::string text = boost::uuids::to_string(boost::uuids::random_generator()());
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void makeFolder(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 || ::chmod(path.c_str(), mode) != 0) {
    throw fs::filesystem_error("mkdir", path, std::error_code(errno, std::generic_category()));
  }
}

bool present(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// Steps 10 and 11 of an update: stop, swap the bundles, start requiring the screen helper.
void swapAndStart(const Machine& machine, const fs::path& installed, const fs::path& newCopy,
                  const fs::path& previous) {
  stopAll(machine);
  fs::rename(installed, previous);
  fs::rename(newCopy, installed);
  startHelpers(machine, true);
}

// Puts the previous copy back and starts the services without requiring the screen helper.
// Throws the failure that replaces the original one, if any.
void rollBack(const Machine& machine, const fs::path& installed, const fs::path& previous) {
  stopAll(machine);
  if (present(previous)) {
    if (present(installed)) fs::remove_all(installed);
    fs::rename(previous, installed);
  }
  startHelpers(machine, false);
}

int update(const Machine& machine) {
  if (::getuid() != 0) throw ShareError("Updating needs administrator rights.");
  const InstalledAgentFiles files(machine.root);
  const InstalledAgentConfig config = InstalledAgentConfig::decode(
      installerFiles::readBounded(files.resolve(InstalledAgentFiles::configPath), kConfigLimit));
  if (!config.isComplete()) throw ShareError(kNoInstallation);
  const fs::path installed = machine.resolve(kInstalledProgram);
  for (const fs::path& required : {installed, files.resolve(InstalledAgentFiles::daemonPlist),
                                   machine.resolve(kScreenPlist)}) {
    if (!present(required)) throw ShareError(kNoInstallation);
  }
  const fs::path source = fs::canonical(machine.bundle);
  if (source == fs::canonical(installed)) {
    throw ShareError("Open the newly downloaded Quillmarch Agent to update this installation.");
  }

  const Staged staged(machine, source);
  const fs::path& previous = staged.previous;
  try {
    swapAndStart(machine, installed, staged.copy, previous);
  } catch (const std::exception&) {
    const std::exception_ptr original = std::current_exception();
    rollBack(machine, installed, previous);
    std::rethrow_exception(original);
  }
  std::error_code ignored;
  fs::remove_all(previous, ignored);
  log("updated installed agent");
  return 0;
}

}  // namespace

Staged::Staged(const Machine& machine, const fs::path& source) {
  const fs::path installed = machine.resolve(kInstalledProgram);
  installerFiles::makeFolders(installed.parent_path(), 0755);
  folder = installed.parent_path() / (".quillmarch-agent-update-" + upperCaseUuid());
  makeFolder(folder, 0700);
  copy = folder / installed.filename();
  previous = folder / "previous";
  try {
    installerFiles::copyBundle(source, copy);
    // The copy in the root-only staging folder is what gets verified and installed: nobody
    // can change it between the check and the swap.
    const auto version = BundleSignature::verifiedVersion(copy, machine.releaseKey);
    if (!version) throw ShareError(kNotVerified);
    // A signed old release must not replace a newer one: it may carry faults fixed since.
    if (const auto current = BundleSignature::readVersion(installed);
        current && BundleSignature::compareVersions(*version, *current) < 0) {
      throw ShareError("The downloaded agent (version " + *version +
                       ") is older than the installed one (version " + *current + ").");
    }
    installerFiles::protectCopy(copy);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    throw;
  }
}

Staged::~Staged() {
  std::error_code ignored;
  if (!present(previous)) fs::remove_all(folder, ignored);
}

int updateInstalled(const Machine& machine) {
  try {
    return update(machine);
  } catch (const std::exception& error) {
    const std::string line = installerFiles::describe(error) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
}

int uninstall(const Machine& machine) {
  if (::getuid() != 0) return 1;
  log("removing unattended access");
  const InstalledAgentFiles files(machine.root);
  std::error_code ignored;
  // The enablement links go with their units: systemd cannot disable a unit whose file is
  // already gone, and they would be left dangling.
  for (const fs::path& file :
       {machine.resolve(kScreenPlist), machine.resolve(kScreenWants),
        files.resolve(InstalledAgentFiles::daemonPlist), machine.resolve(kDaemonWants),
        files.resolve(InstalledAgentFiles::configPath),
        files.resolve(InstalledAgentFiles::ownerPath),
        files.resolve(InstalledAgentFiles::computerIdPath), machine.resolve(kLocalSocket)}) {
    fs::remove(file, ignored);
  }
  const fs::path dataFolder = files.resolve(InstalledAgentFiles::dataFolder);
  fs::remove_all(dataFolder, ignored);

  if (const auto user = machine.consoleUser()) {
    machine.runTool(kSystemctl,
                    {"--user", installerFiles::userManagerOption(*user), "stop", kScreenUnit});
  }
  machine.runTool(kPkill, {"-f", machine.resolve(kInstalledExecutable).string() + " --screen"});
  const fs::path installed = machine.resolve(kInstalledProgram);
  fs::remove_all(installed, ignored);
  // The manager forgets the removed units; the daemon is stopped last.
  machine.runTool(kSystemctl, {"daemon-reload"});
  machine.runTool(kSystemctl, {"stop", kDaemonUnit});
  return 0;
}

}  // namespace MacInstaller
