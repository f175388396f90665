#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

// The small dark-red bar shown at the top centre of the primary screen while a session runs:
// "●  Your screen is shared with <who>" and a Stop button. It floats above other windows on
// every workspace, never takes the keyboard focus from the person's application, and can be
// dragged anywhere by its background. The owner makes one per session, shows it, and closes
// `panel` when the session ends; Stop only runs the owner's action. UI thread only.
class SharingBar {
 public:
  SharingBar(const QString& who, std::function<void()> stop);
  ~SharingBar();

  // Centres the bar 6 points below the top of the primary screen's available area (where it
  // is, without a screen) and brings it to the front without activating it.
  void show();

  QWidget* panel() const { return panel_.get(); }

 private:
  std::unique_ptr<QWidget> panel_;
};
