#pragma once

#include <functional>
#include <string>
#include <vector>

#include "installer/MacInstaller.hpp"

// The process entry: looks at the command line once and hands the whole process to one run
// mode. Nothing else happens before that choice (no configuration, no logging).
namespace AgentMain {

enum class Mode { daemon, screen, installFrom, updateInstalled, uninstall, application };

struct Choice {
  Mode mode = Mode::application;
  std::string path;  // the request file, for installFrom
  // The program folder to install from (--source FOLDER), for installFrom and
  // updateInstalled; empty: this program's own.
  std::string source;
  friend bool operator==(const Choice&, const Choice&) = default;
};

// The mode for an argument list (the program path in position 0 included). Switches match
// whole arguments exactly; the first switch in the order daemon, screen, install-from,
// update-installed, uninstall decides. Only the first --install-from counts, and only when
// an argument follows it, which is taken as is.
Choice choose(const std::vector<std::string>& arguments);

// The modes whose code lives in the program itself (the desktop, the window, the services),
// handed in by the executable so that this choice stays free of them. A missing one exits
// with 70.
struct Runners {
  std::function<int(int argc, char** argv)> application;
  std::function<int(int argc, char** argv)> daemon;
  std::function<int(int argc, char** argv)> screen;
};

// The machine this process works on (the root folder from MacInstaller::kRootVariable), with
// the log file written under its root. For the modes that act on the installation.
MacInstaller::Machine machineWithLog(const std::string& source = {});

// Runs the chosen mode and returns the process's exit status.
int main(int argc, char** argv, const Runners& runners = {});

}  // namespace AgentMain
