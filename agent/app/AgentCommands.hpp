#pragma once

#include <functional>
#include <string>

#include "app/AgentStep.hpp"

// What the window may ask of the model: every button, the text field and the appear action.
// Each call is safe from the UI thread and returns at once; the model runs it on its own
// strand. `observe` hands the window a snapshot now and after every change (called on the
// model's strand: the window moves it to its own thread). The model (AgentModel) implements
// it; window tests use a fake that records the calls.
class AgentCommands {
 public:
  virtual ~AgentCommands() = default;

  virtual void observe(std::function<void(const AgentSnapshot&)> onChange) = 0;

  virtual void start() = 0;                           // the window appeared (runs once)
  virtual void setCode(const std::string& text) = 0;  // the text field changed
  virtual void connectTyped() = 0;
  virtual void answer(bool allow) = 0;
  virtual void askForControl() = 0;
  virtual void backToCode() = 0;
  virtual void reopen() = 0;
  virtual void stopSharing() = 0;  // the window's "Stop sharing", the same as the bar's stop
  virtual void updateInstalled() = 0;
  virtual void removeInstalled() = 0;
  virtual void openScreenRecordingSettings() = 0;
};
