#include "ui/AgentApp.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLayout>
#include <QMetaObject>
#include <QShowEvent>
#include <QVBoxLayout>

namespace {

// The main window: starts the flow when it first appears and quits the application when it
// closes.
class AgentWindow : public QWidget {
 public:
  AgentWindow(AgentCommands& commands, std::function<void()> quit)
      : commands_(commands), quit_(std::move(quit)) {
    setWindowTitle(QStringLiteral("Quillmarch Agent"));
    setObjectName(QStringLiteral("main"));
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    if (started_) return;
    started_ = true;
    commands_.start();
  }

  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    if (quit_) {
      quit_();
    } else {
      QCoreApplication::quit();
    }
  }

 private:
  AgentCommands& commands_;
  std::function<void()> quit_;
  bool started_ = false;
};

}  // namespace

AgentApp::AgentApp(AgentCommands& commands, AgentView::Options view, std::function<void()> quit)
    : window_(std::make_unique<AgentWindow>(commands, std::move(quit))) {
  QWidget* window = window_.get();
  view.quit = [window] { window->close(); };
  view_ = new AgentView(commands, std::move(view), window);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  // The window takes the content's size at its fixed width; the person can't resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(view_);

  // The model calls this on its strand: the snapshot is copied and drawn on the UI thread, and
  // dropped there if the view has gone meanwhile.
  QPointer<AgentView> target(view_);
  commands.observe([target](const AgentSnapshot& snapshot) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [target, snapshot] {
          if (target) target->render(snapshot);
        },
        Qt::QueuedConnection);
  });
}

AgentApp::~AgentApp() = default;

void AgentApp::show() {
  window_->show();
  window_->raise();
  window_->activateWindow();
}
