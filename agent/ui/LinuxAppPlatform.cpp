#include "ui/LinuxAppPlatform.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QMetaObject>
#include <QProcess>
#include <QPushButton>
#include <QThread>
#include <QUrl>

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/linux/SessionAwake.hpp"
#include "platform/linux/X11Input.hpp"
#include "platform/linux/X11WindowManager.hpp"
#include "screen/MacScreen.hpp"
#include "ui/MachineInfo.hpp"
#include "ui/PlainButton.hpp"
#include "ui/SharingBar.hpp"

namespace {

// Runs `work` on the UI thread, later; nothing happens once the application has gone.
void onUiThread(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

// Runs `work` on the UI thread and waits for it; straight away when already there, where
// waiting for the queue would never end.
void onUiThreadAndWait(const std::function<void()>& work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  if (QThread::currentThread() == app->thread()) {
    work();
  } else {
    QMetaObject::invokeMethod(app, work, Qt::BlockingQueuedConnection);
  }
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

LinuxAppPlatform::LinuxAppPlatform(Options options)
    : options_(std::move(options)), window_(options_.window) {}

bool LinuxAppPlatform::accessibilityTrusted(bool /*prompt*/) {
  if (options_.inputAvailable) return options_.inputAvailable();
  return X11Input::available(options_.display);
}

void LinuxAppPlatform::activateWithAttention() {
  onUiThread([window = window_] {
    if (!window) return;
    if (window->isMinimized()) window->showNormal();
    window->raise();
    window->activateWindow();
    QApplication::alert(window, 0);  // until the person looks: the critical request
  });
}

void LinuxAppPlatform::minimizeWindow() {
  // Without a window manager nothing iconifies the window, and it would go on covering the
  // screen being shared: it is hidden instead, and shown again with the ending.
  const bool managed = x11::windowManagerRunning(options_.display);
  onUiThread([window = window_, managed] {
    if (!window) return;
    if (managed) {
      window->showMinimized();
    } else {
      window->hide();
    }
  });
}

void LinuxAppPlatform::restoreWindow() {
  onUiThread([window = window_] {
    if (!window) return;
    // De-minimised or shown again whatever Qt believes its state to be (the window manager
    // may have changed it behind Qt's back), then raised and activated: on X11 that asks the
    // window manager through _NET_ACTIVE_WINDOW.
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->showNormal();
    window->raise();
    window->activateWindow();
  });
}

void LinuxAppPlatform::reopen() {
  onUiThread([arguments = options_.arguments] {
    // The running executable itself, even when it was started through a link.
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
      QStringList list;
      for (const std::string& argument : arguments) list << QString::fromStdString(argument);
      QProcess::startDetached(QString::fromStdString(program.string()), list);
    }
    // Whatever became of the new instance, this one ends.
    QCoreApplication::quit();
  });
}

void LinuxAppPlatform::quit() {
  onUiThread([] { QCoreApplication::quit(); });
}

std::shared_ptr<void> LinuxAppPlatform::keepAwake(const std::string& /*reason*/) {
  // logind's inhibitor carries our own fixed reason; without logind nothing is held.
  return std::shared_ptr<SessionAwake>(SessionAwake::acquire(options_.log));
}

std::string LinuxAppPlatform::computerName() {
  std::ifstream file(options_.machineInfo);
  std::ostringstream contents;
  contents << file.rdbuf();
  if (auto pretty = ui::prettyHostname(contents.str())) return *pretty;
  return hostName();
}

void LinuxAppPlatform::openSettings(const std::string& pane) {
  MacScreen::openSettings(pane, [](const std::string& url) {
    onUiThread([url] { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); });
  });
}

int LinuxAppPlatform::alert(const std::string& message, const std::string& informative,
                            const std::vector<std::string>& buttons) {
  int chosen = -1;
  onUiThreadAndWait([&] {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Quillmarch Agent"),
                    QString::fromStdString(message), QMessageBox::NoButton, window_);
    box.setInformativeText(QString::fromStdString(informative));
    std::vector<PlainButton*> added;
    for (const std::string& title : buttons) {
      auto* button = new PlainButton(QString::fromStdString(title), &box);
      box.addButton(button, QMessageBox::ActionRole);
      // Escape answers "Cancel", as the desktop's alerts do.
      if (title == "Cancel") box.setEscapeButton(button);
      added.push_back(button);
    }
    if (!added.empty()) {
      added.front()->setDefaultButton(true);
      box.setDefaultButton(added.front());
    }
    box.exec();
    for (std::size_t i = 0; i < added.size(); ++i) {
      if (box.clickedButton() == added[i]) chosen = static_cast<int>(i);
    }
  });
  return chosen;
}

std::shared_ptr<void> LinuxAppPlatform::showSharingBar(const std::string& who,
                                                       std::function<void()> stop) {
  // Only the UI thread touches the bar: it is made there, and closed there when the handle
  // goes. Queued in order, the closing can't overtake the making.
  auto bar = std::make_shared<std::unique_ptr<SharingBar>>();
  onUiThread([bar, who, stop = std::move(stop)]() mutable {
    *bar = std::make_unique<SharingBar>(QString::fromStdString(who), std::move(stop));
    (*bar)->show();
  });
  return std::shared_ptr<void>(bar.get(), [bar](void*) {
    onUiThread([bar] {
      if (!*bar) return;
      (*bar)->panel()->close();
      bar->reset();
    });
  });
}
