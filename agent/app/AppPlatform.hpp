#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "unattended/InstalledAgentConfig.hpp"

// The desktop facilities the interactive application's flow needs, behind one small interface
// so the flow runs the same against the real desktop and against a fake in tests. Every call
// comes from the model's strand; implementations that touch the UI move the work to the UI
// thread themselves. On Linux: capture is always allowed on X11; Accessibility trust means
// XTest input can be posted; activation raises the window and asks for attention; a new
// instance is /proc/self/exe started again with the same arguments; the activity is the
// logind inhibitor; the computer name is PRETTY_HOSTNAME, else the host name.
class AppPlatform {
 public:
  virtual ~AppPlatform() = default;

  // Screen capture permission: the check that shows no prompt, and the request that may.
  virtual bool screenCaptureAllowed() = 0;
  virtual void requestScreenCapture() = 0;

  // Whether this process may post input events; `prompt` lets the desktop ask the person.
  virtual bool accessibilityTrusted(bool prompt) = 0;

  // Brings the window to the front and asks for the person's attention (critical).
  virtual void activateWithAttention() = 0;
  // Minimises the agent's window (never the sharing bar) while a session runs; restoring
  // de-minimises it and brings the application to the front, without asking for attention.
  virtual void minimizeWindow() = 0;
  virtual void restoreWindow() = 0;

  // Starts a new instance of this program with the same arguments, then quits this one.
  virtual void reopen() = 0;
  virtual void quit() = 0;

  // Keeps the display and the system awake while it lives.
  virtual std::shared_ptr<void> keepAwake(const std::string& reason) = 0;

  virtual std::string computerName() = 0;

  // Opens the desktop's settings at a privacy pane ("Privacy_ScreenCapture", ...).
  virtual void openSettings(const std::string& pane) = 0;

  // A modal question: the index of the button chosen (the first is the default).
  virtual int alert(const std::string& message, const std::string& informative,
                    const std::vector<std::string>& buttons) = 0;

  // Shows the sharing bar for `who`; its Stop runs `stop` (on any thread: the model posts it
  // to its strand). The bar goes away when the handle is dropped.
  virtual std::shared_ptr<void> showSharingBar(const std::string& who,
                                               std::function<void()> stop) = 0;
};

// The administrator-run halves of installing, updating and removing unattended access. Each
// blocks its caller until the password prompt is answered and the root process has exited,
// so the model calls them off its strand. Nothing on success, else the message to show.
// A stop requested on the install's `cancel` takes back a password prompt that is still
// waiting; an install already running as root goes on, and its outcome is returned.
class Elevation {
 public:
  virtual ~Elevation() = default;
  virtual std::optional<std::string> installElevated(const InstalledAgentConfig& config,
                                                     std::stop_token cancel) = 0;
  virtual std::optional<std::string> updateElevated() = 0;
  virtual std::optional<std::string> uninstallElevated() = 0;
};
