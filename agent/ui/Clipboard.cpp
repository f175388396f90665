#include "ui/Clipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QString>

namespace ui {

void setClipboardText(const std::string& text) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;  // no UI in this process: nobody could serve the selection
  QMetaObject::invokeMethod(
      app,
      [copy = QString::fromStdString(text)] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear(QClipboard::Clipboard);
        clipboard->setText(copy, QClipboard::Clipboard);
      },
      Qt::QueuedConnection);
}

}  // namespace ui
