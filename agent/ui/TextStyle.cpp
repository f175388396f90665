#include "ui/TextStyle.hpp"

#include <QFont>
#include <QPalette>

namespace ui {

namespace {

void setForeground(QLabel& label, const QColor& colour) {
  QPalette palette = label.palette();
  palette.setColor(QPalette::WindowText, colour);
  label.setPalette(palette);
}

}  // namespace

void makeTitle(QLabel& label) {
  QFont font = label.font();
  // The desktop's second title size: 17 points beside a 13-point body.
  font.setPointSizeF(font.pointSizeF() * 17.0 / 13.0);
  font.setBold(true);
  label.setFont(font);
}

void makeSecondary(QLabel& label) {
  // The palette's placeholder colour is its dimmed text colour, and follows dark themes.
  setForeground(label, label.palette().color(QPalette::PlaceholderText));
}

QColor problemRed() { return QColor(255, 59, 48); }

void makeRed(QLabel& label) { setForeground(label, problemRed()); }

}  // namespace ui
