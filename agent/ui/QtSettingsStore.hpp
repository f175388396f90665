#pragma once

#include <QSettings>

#include "app/SettingsStore.hpp"

// The application's user defaults in QSettings (organisation "Quillmarch", application
// "Quillmarch Agent"): per user and persistent. Owned by the application object; used from
// one thread at a time (QSettings is reentrant, not thread-safe per instance).
class QtSettingsStore : public SettingsStore {
 public:
  QtSettingsStore();

  std::optional<std::string> text(const std::string& key) override;
  double number(const std::string& key) override;
  void set(const std::string& key, const std::string& value) override;
  void set(const std::string& key, double value) override;
  void remove(const std::string& key) override;

 private:
  QSettings settings_;
};
