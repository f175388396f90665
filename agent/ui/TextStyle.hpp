#pragma once

#include <QColor>
#include <QLabel>

// The few text styles of the agent's window, shared by its views. UI thread only.
namespace ui {

// A screen's title: larger than the body text, and bold.
void makeTitle(QLabel& label);

// Dimmed foreground for texts of lesser weight.
void makeSecondary(QLabel& label);

// The red of problem texts.
QColor problemRed();
void makeRed(QLabel& label);

}  // namespace ui
