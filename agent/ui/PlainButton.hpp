#pragma once

#include <QPushButton>
#include <QString>

// A push button of the agent's window: it shows its title exactly as written and no key chord
// ever presses it. Qt reads "&" in a button's text as a mnemonic marker ("Allow & Install"
// would show as "Allow _Install" and Alt+Space would press it), and some desktops' themes put
// such markers into every button's text by themselves. A consent must not be one keystroke
// away: only a click, the focused button's own Space, and the view's Return (default button)
// and Escape (cancel button) press one. UI thread only.
class PlainButton : public QPushButton {
 public:
  PlainButton(const QString& title, QWidget* parent);

  // Makes this the default button (the one Return presses) or not, and gives the default one a
  // look of its own: Qt's styles draw the default button and the focused one with the same
  // accent outline, so a person moving the focus with Tab couldn't tell which is which. The
  // default button is filled with the accent colour; the focus keeps the style's ring.
  void setDefaultButton(bool isDefault);

  // `title` as a button text that shows as written: every "&" doubled.
  static QString literal(const QString& title);

 protected:
  bool event(QEvent* event) override;
};
