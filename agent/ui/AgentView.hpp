#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/AgentCommands.hpp"
#include "app/AgentStep.hpp"

class QLineEdit;
class QVBoxLayout;

// The content of the agent's window: draws one AgentSnapshot (the step's texts and buttons) and
// forwards every press to AgentCommands. It never changes state itself: a press only calls the
// model, and the model's next snapshot redraws the view. The window owns it; UI thread only.
//
// Return runs the step's default button where it has one (Connect, Reopen, Close); Escape runs
// its cancel button (Decline on the two consent screens, where Return does nothing).
class AgentView : public QWidget {
 public:
  static constexpr std::string_view installedBundle = "/opt/quillmarch-agent";

  struct Options {
    // The owner of an existing unattended installation (InstalledAgentFiles::installedFor):
    // none without one. Read every time the code step's footer is drawn.
    std::function<std::optional<std::string>()> installedFor;
    // The running application's bundle folder, and the root folder the installed bundle's
    // fixed path is resolved under ("/" outside tests).
    std::filesystem::path bundlePath;
    std::filesystem::path root = "/";
    // Quit and Close: ends the application.
    std::function<void()> quit;
    // Whether the desktop has a grant for using the mouse and keyboard that the person can be
    // asked for (false on X11, where input needs none): only then are they offered it.
    bool controlGrant = false;
  };

  AgentView(AgentCommands& commands, Options options, QWidget* parent = nullptr);

  // Draws `snapshot`. The step's content is rebuilt when anything but the typed code changed;
  // while the code field lives, the person's typing is what it shows.
  void render(const AgentSnapshot& snapshot);

  // Reads the installation again and redraws the code step's footer if it changed (the
  // window calls this when it becomes active, e.g. after the administrator's prompt).
  void refreshFooter();

  // Whether this running copy is not the installed application (the "Update Installed Agent…"
  // condition): the bundle path, symbolic links resolved, differs from the installed path.
  static bool runsFromOtherCopy(const std::filesystem::path& bundlePath,
                                const std::filesystem::path& root);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void buildFooter();

  AgentCommands& commands_;
  Options options_;
  std::optional<AgentSnapshot> shown_;
  QVBoxLayout* column_;
  QPointer<QWidget> content_;
  QPointer<QWidget> footer_;
  QPointer<QLineEdit> codeField_;
  std::optional<std::optional<std::string>> footerFor_;  // the installation the footer shows
  std::function<void()> defaultAction_;
  std::function<void()> cancelAction_;
};
