#include "ui/PlainButton.hpp"

#include <QApplication>
#include <QEvent>
#include <QKeySequence>
#include <QPalette>

PlainButton::PlainButton(const QString& title, QWidget* parent)
    : QPushButton(literal(title), parent) {
  // A doubled "&" makes no mnemonic, so setText left no shortcut; none is wanted either.
  setShortcut(QKeySequence());
}

void PlainButton::setDefaultButton(bool isDefault) {
  setDefault(isDefault);
  QPalette colours = QApplication::palette(this);
  if (isDefault) {
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
      colours.setColor(group, QPalette::Button, colours.color(group, QPalette::Highlight));
      colours.setColor(group, QPalette::ButtonText,
                       colours.color(group, QPalette::HighlightedText));
    }
  }
  setPalette(colours);
}

QString PlainButton::literal(const QString& title) {
  QString text = title;
  text.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return text;
}

bool PlainButton::event(QEvent* event) {
  // A shortcut that someone else gave the button (a theme's automatic mnemonics) is taken and
  // does nothing.
  if (event->type() == QEvent::Shortcut) {
    event->accept();
    return true;
  }
  return QPushButton::event(event);
}
