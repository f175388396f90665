#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "app/SettingsStore.hpp"

// User defaults in memory, for tests: values keep the type they were set with, so a test can
// see whether a number was stored as a number.
class MemorySettingsStore : public SettingsStore {
 public:
  using Value = std::variant<std::string, double>;
  std::map<std::string, Value> values;

  std::optional<std::string> text(const std::string& key) override {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::to_string(std::get<double>(it->second));
  }
  double number(const std::string& key) override {
    auto it = values.find(key);
    if (it == values.end()) return 0;
    if (auto* d = std::get_if<double>(&it->second)) return *d;
    return 0;
  }
  void set(const std::string& key, const std::string& value) override { values[key] = value; }
  void set(const std::string& key, double value) override { values[key] = value; }
  void remove(const std::string& key) override { values.erase(key); }
};
