#include "AgentMain.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <utility>

#include "base/Memory.hpp"
#include "installer/MacInstaller.hpp"

namespace AgentMain {
namespace {

// EX_SOFTWARE: the mode exists but this build does not carry it yet.
constexpr int kUnavailable = 70;

int unavailable(const char* what) {
  std::fprintf(stderr, "quillmarch-agent: %s is not available in this build.\n", what);
  return kUnavailable;
}

}  // namespace

MacInstaller::Machine machineWithLog(const std::string& source) {
  MacInstaller::Machine machine = MacInstaller::Machine::current();
  if (!source.empty()) machine.bundle = source;
  MacInstaller::LogSettings settings;
  settings.root = machine.root;
  MacInstaller::configureLog(std::move(settings));
  return machine;
}

Choice choose(const std::vector<std::string>& arguments) {
  auto has = [&](const char* name) {
    return std::find(arguments.begin(), arguments.end(), name) != arguments.end();
  };
  if (has("--daemon")) return {Mode::daemon, {}};
  if (has("--screen")) return {Mode::screen, {}};
  // The program that runs as root is the trusted copy; the folder it installs from comes after
  // --source and is checked by it before anything of it is used.
  std::string source;
  if (auto at = std::find(arguments.begin(), arguments.end(), "--source");
      at != arguments.end() && std::next(at) != arguments.end()) {
    source = *std::next(at);
  }
  auto install = std::find(arguments.begin(), arguments.end(), "--install-from");
  if (install != arguments.end() && std::next(install) != arguments.end()) {
    return {Mode::installFrom, *std::next(install), source};
  }
  if (has("--update-installed")) return {Mode::updateInstalled, {}, source};
  if (has("--uninstall")) return {Mode::uninstall, {}};
  return {Mode::application, {}};
}

// The modes are the program's top level: each hands the agent's log (MacInstaller::log) as
// the platform::LogLine of the screen and platform objects it builds, which know nothing of
// the installer themselves.
int main(int argc, char** argv, const Runners& runners) {
  memory::keepLargeBuffersInHeap();
  const Choice choice = choose(std::vector<std::string>(argv, argv + argc));
  switch (choice.mode) {
    case Mode::daemon:
      if (!runners.daemon) return unavailable("The service daemon (--daemon)");
      return runners.daemon(argc, argv);
    case Mode::screen:
      // A screen helper must survive writes to a daemon that went away.
      std::signal(SIGPIPE, SIG_IGN);
      if (!runners.screen) return unavailable("The screen helper (--screen)");
      runners.screen(argc, argv);
      return 0;
    case Mode::installFrom:
      return MacInstaller::installFrom(choice.path, machineWithLog(choice.source));
    case Mode::updateInstalled:
      return MacInstaller::updateInstalled(machineWithLog(choice.source));
    case Mode::uninstall:
      return MacInstaller::uninstall(machineWithLog());
    case Mode::application:
      if (!runners.application) return unavailable("The interactive application");
      return runners.application(argc, argv);
  }
  return kUnavailable;
}

}  // namespace AgentMain
