#pragma once

#include <optional>
#include <string>

// The per-user settings the interactive application keeps between runs (the desktop's user
// defaults: QSettings in the program, memory in tests). Only a few keyed values go through
// it, so the interface is the handful of calls the application needs. Implementations need
// not be thread-safe: the model's strand is the only caller.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // The text stored under `key`; none when there is no value.
  virtual std::optional<std::string> text(const std::string& key) = 0;
  // The number stored under `key`; 0 when there is none or it is not a number, as user
  // defaults read a missing number.
  virtual double number(const std::string& key) = 0;

  virtual void set(const std::string& key, const std::string& value) = 0;
  virtual void set(const std::string& key, double value) = 0;
  virtual void remove(const std::string& key) = 0;
};
