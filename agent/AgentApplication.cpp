#include "AgentApplication.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/AgentModel.hpp"
#include "app/AgentStartup.hpp"
#include "app/InstallerElevation.hpp"
#include "app/PendingInvite.hpp"
#include "installer/MacInstaller.hpp"

// Qt's headers come after those above (Qt's "emit" keyword would hide Asio's emit) and before
// the X11 ones below (Xlib's macros, Bool and Status, break Qt's headers).
#include <QApplication>

#include "ui/AgentApp.hpp"
#include "ui/Clipboard.hpp"
#include "ui/LinuxAppPlatform.hpp"
#include "ui/QtSettingsStore.hpp"

// X11 last.
#include "platform/linux/wayland/Desktops.hpp"

// Xlib's own, declared here: its header's macros clash with Qt's.
extern "C" int XInitThreads(void);

int runAgentApplication(int argc, char** argv) {
  // Without a session bus, the first of Qt's plugins that asks for one (the accessibility
  // bridge, a desktop theme) would have D-Bus start a bus of its own for this X display, and
  // that bus outlives the agent. The agent needs no session bus (logind is on the system bus):
  // an address that names no bus leaves them without one.
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); !bus || !*bus) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  }
  // Qt and the X11 platform objects each hold a connection used from several threads.
  XInitThreads();
  QApplication qt(argc, argv);
  const platform::LogLine log = [](const std::string& line) { MacInstaller::log(line); };
  // A terminal that started the application (the demo, a developer) may follow its log.
  if (const char* echo = std::getenv("QUILLMARCH_LOG_STDERR"); echo && std::string(echo) == "1") {
    MacInstaller::LogSettings settings;
    settings.echo = [](const std::string& line) {
      std::fprintf(stderr, "quillmarch-agent: %s\n", line.c_str());
    };
    MacInstaller::configureLog(std::move(settings));
  }

  // The model's strand stands for the main thread of the flow; Qt keeps the real main thread
  // and only draws snapshots and forwards presses.
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread flow([&io] { io.run(); });

  desktop::Options desktopOptions;
  desktopOptions.clipboard = ui::setClipboardText;
  desktopOptions.log = log;
  const auto desk = desktop::openForSession(desktopOptions);

  QtSettingsStore settings;
  PendingInvite pending(settings);
  InstallerElevation elevation;
  const auto bundle = AgentStartup::bundlePath();
  std::vector<std::string> arguments = AgentStartup::processArguments();

  LinuxAppPlatform::Options platformOptions;
  platformOptions.arguments.assign(arguments.begin() + (arguments.empty() ? 0 : 1),
                                   arguments.end());
  platformOptions.log = log;
  platformOptions.inputAvailable = [&desk] { return desk->screen().accessibilityTrusted(); };
  LinuxAppPlatform desktop(platformOptions);

  AgentModel::Deps deps{
      .executor = io.get_executor(),
      .app = desktop,
      .elevation = elevation,
      .screen = desk->screen(),
      .input = desk->input(),
      .modes = desk->modes(),
      .log = log,
      .site = AgentStartup::site(),
      .version = AgentStartup::version(bundle),
      .findInvite = [arguments, bundle,
                     &pending] { return AgentStartup::findInvite(arguments, bundle, pending); },
      .savePendingInvite = [&pending](const std::string& join) { pending.save(join); },
      .clearPendingInvite = [&pending] { pending.clear(); },
      .files = InstalledAgentFiles("/")};
  auto model = AgentModel::create(std::move(deps));

  AgentView::Options view;
  view.installedFor = [files = InstalledAgentFiles("/")] { return files.installedFor(); };
  view.bundlePath = bundle;
  int status = 0;
  {
    AgentApp window(*model, view);
    desktop.setWindow(window.window());
    window.show();
    status = qt.exec();
    // Closing the window ends any session, and declines a question still open. The flow gets
    // a moment to send its answer and close its link (the viewer then learns at once that the
    // session is over) before its thread stops.
    auto settled = std::make_shared<std::promise<void>>();
    model->shutdown([settled] { settled->set_value(); });
    settled->get_future().wait_for(std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  work.reset();
  io.stop();
  flow.join();
  return status;
}
