#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/AppPlatform.hpp"
#include "platform/Log.hpp"

// AppPlatform on an X11 desktop. The model calls it from its strand, so everything that
// touches Qt is handed to the UI thread: fire-and-forget calls are queued, and the alert,
// which must answer, blocks its caller until the person has chosen. Made on the UI thread with
// the application's main window, after the QApplication; it must not outlive either.
class LinuxAppPlatform : public AppPlatform {
 public:
  struct Options {
    QWidget* window = nullptr;           // the agent's main window
    std::vector<std::string> arguments;  // this process's arguments after the program
    platform::LogLine log;               // where the sleep inhibitor reports a refusal
    std::string display;                 // the X display to post input on (empty: $DISPLAY)
    // Whether the desktop takes input from us; without it, whether the X server has XTEST.
    std::function<bool()> inputAvailable;
    std::filesystem::path machineInfo = "/etc/machine-info";
  };

  explicit LinuxAppPlatform(Options options);

  // The window, when it is made after the platform (the model needs the platform first and
  // the window needs the model). Call on the UI thread before the window is shown.
  void setWindow(QWidget* window) { window_ = window; }

  // X11 has no capture permission: any client may read the screen.
  bool screenCaptureAllowed() override { return true; }
  void requestScreenCapture() override {}

  // Input can be posted when the desktop takes it (on X11, when the server offers XTEST);
  // there is nobody to ask.
  bool accessibilityTrusted(bool prompt) override;

  void activateWithAttention() override;
  void minimizeWindow() override;
  void restoreWindow() override;
  void reopen() override;
  void quit() override;
  std::shared_ptr<void> keepAwake(const std::string& reason) override;
  std::string computerName() override;
  void openSettings(const std::string& pane) override;
  int alert(const std::string& message, const std::string& informative,
            const std::vector<std::string>& buttons) override;
  std::shared_ptr<void> showSharingBar(const std::string& who, std::function<void()> stop) override;

 private:
  Options options_;
  QPointer<QWidget> window_;
};
