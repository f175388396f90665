/*
 * Builds the objects each service mode needs and then blocks until that mode ends, returning its
 * exit status. Both entry points first call machineWithLog, so log lines from the later setup go
 * to the file under the installation's root. The daemon mode passes callbacks to AgentDaemon::run
 * and stays on the calling thread. The helper splits its work: Qt keeps the main thread, while a
 * second thread runs the io_context that carries the ScreenAgentModel.
 */
#include "ServiceModes.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "AgentMain.hpp"
#include "daemon/AgentDaemon.hpp"
#include "daemon/ScreenAgent.hpp"
#include "installer/MacInstaller.hpp"
#include "unattended/InstalledAgentFiles.hpp"

// Qt after Asio (Qt's "emit" would hide Asio's), X11 after Qt (Xlib's macros break Qt).
#include <QApplication>

#include "ui/LinuxAppPlatform.hpp"
#include "ui/MachineInfo.hpp"

#include "platform/linux/ConsoleSession.hpp"
#include "platform/linux/wayland/Desktops.hpp"

extern "C" int XInitThreads(void);

namespace {

// The computer's name as the desktop's settings give it, else the host name.
std::string computerName() {
  std::ifstream file("/etc/machine-info");
  std::ostringstream contents;
  contents << file.rdbuf();
  if (auto pretty = ui::prettyHostname(contents.str())) return *pretty;
  // One byte is held back and the array starts zeroed, so a name cut at 255 bytes still ends in a
  // zero.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

}  // namespace

int runDaemon(int /*argc*/, char** /*argv*/) {
  const MacInstaller::Machine machine = AgentMain::machineWithLog();
  // The uninstall callback holds its own copy of the machine, so it acts on the same root the
  // daemon was started with.
  return AgentDaemon::run(
      machine.root, [](const std::string& line) { MacInstaller::log(line); }, computerName,
      [machine] { return MacInstaller::uninstall(machine); });
}

int runScreenHelper(int argc, char** argv) {
  const MacInstaller::Machine machine = AgentMain::machineWithLog();
  // Has to precede any other Xlib call, hence its place before QApplication, which may open the
  // display.
  XInitThreads();
  QApplication qt(argc, argv);
  // No window of its own: only the sharing bar comes and goes.
  qt.setQuitOnLastWindowClosed(false);
  const platform::LogLine log = [](const std::string& line) { MacInstaller::log(line); };

  boost::asio::io_context io;
  // Without this guard io.run() would return at once, as nothing is queued until the model is
  // spawned below.
  auto work = boost::asio::make_work_guard(io);
  std::thread strand([&io] { io.run(); });

  desktop::Options desktopOptions;
  desktopOptions.log = log;
  const auto desk = desktop::openForSession(desktopOptions);
  LinuxAppPlatform::Options platformOptions;
  platformOptions.log = log;
  platformOptions.inputAvailable = [&desk] { return desk->screen().accessibilityTrusted(); };
  LinuxAppPlatform desktop(platformOptions);

  const auto runtime = machine.resolve("/run/systemd");
  ScreenAgentModel::Deps deps{.executor = io.get_executor(),
                              .screen = desk->screen(),
                              .input = desk->input(),
                              .modes = desk->modes(),
                              .app = desktop,
                              .log = log,
                              .onScreen =
                                  [runtime] {
                                    return ScreenAgentModel::onScreen(
                                        ConsoleSession::onConsole(),
                                        MacInstaller::consoleUser(runtime).has_value());
                                  },
                              .socketPath = machine.resolve(MacInstaller::kLocalSocket)};
  auto model = ScreenAgentModel::create(std::move(deps));
  boost::asio::co_spawn(io, model->run(), boost::asio::detached);
  const int status = qt.exec();
  // The join comes before the locals are destroyed, because handlers on that thread use desk and
  // desktop by reference. stop() drops handlers still queued, so run() returns even while the
  // model is waiting.
  work.reset();
  io.stop();
  strand.join();
  return status;
}
