#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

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
