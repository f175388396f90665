#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/AgentCommands.hpp"
#include "ui/AgentView.hpp"

// The interactive application's Qt side: the one window, titled "Quillmarch Agent", with the
// AgentView as its content. The model's snapshots arrive on its strand and are queued to the UI
// thread; the window's first appearance starts the flow (once, even if it is shown again); and
// closing the window quits the application, which ends any session with it. Made and used on
// the UI thread after the QApplication; the model must outlive it and stop calling `observe`'s
// function before the QApplication goes.
class AgentApp {
 public:
  // `view.quit` is replaced: Quit and Close close the window. `quit` ends the application
  // (QCoreApplication::quit when empty).
  AgentApp(AgentCommands& commands, AgentView::Options view, std::function<void()> quit = {});
  ~AgentApp();
  AgentApp(const AgentApp&) = delete;
  AgentApp& operator=(const AgentApp&) = delete;

  void show();

  // The main window, for the platform's window calls (activate, minimise, alerts).
  QWidget* window() const { return window_.get(); }
  AgentView* view() const { return view_; }

 private:
  std::unique_ptr<QWidget> window_;
  AgentView* view_;
};
