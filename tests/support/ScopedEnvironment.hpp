#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Sets one environment variable for a test and puts the old value (or its absence) back when
// it goes out of scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  // PATH with `folder` searched first.
  static ScopedEnvironment pathFirst(const std::filesystem::path& folder) {
    const char* path = std::getenv("PATH");
    return ScopedEnvironment("PATH", folder.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The environment the agent and viewer programs of a test run in: the test's X server (through
// Qt's X11 platform), the helper's device token, and a home folder of the test's own for their
// settings. Every variable is put back when the list goes.
inline std::vector<std::unique_ptr<ScopedEnvironment>> programEnvironment(
    const std::string& display, const std::string& token, const std::filesystem::path& home) {
  std::vector<std::unique_ptr<ScopedEnvironment>> set;
  for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
           {"DISPLAY", display},
           {"QUILLMARCH_TOKEN", token},
           {"HOME", home.string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"QT_QPA_PLATFORM", "xcb"}}) {
    set.push_back(std::make_unique<ScopedEnvironment>(name, value));
  }
  return set;
}
