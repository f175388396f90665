#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "installer/MacInstaller.hpp"
#include "platform/Log.hpp"

// Points the agent's log at a temporary root for one test (as root would write it) and reads
// the lines back without their timestamps. Tests look lines up by their content: which other
// lines a component writes, and in which order, is not theirs to pin down.
class TemporaryLog {
 public:
  explicit TemporaryLog(const std::string& name)
      : root_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "var/log");
    MacInstaller::configureLog({root_, [] { return true; }, std::chrono::system_clock::now, false});
  }
  ~TemporaryLog() {
    MacInstaller::configureLog({});
    std::filesystem::remove_all(root_);
  }

  // The agent's log as the program hands it to the components that log.
  static platform::LogLine sink() { return MacInstaller::log; }

  std::vector<std::string> lines() const {
    std::ifstream in(root_ / "var/log/quillmarch-agent.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("  ") + 2));
    return out;
  }

  // Whether exactly this line was logged.
  bool has(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  // The first line logged that begins with `prefix`.
  std::optional<std::string> startingWith(const std::string& prefix) const {
    for (const auto& line : lines()) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path root_;
};
