#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installer/MacInstaller.hpp"

// Points the agent's log at a temporary root for one test (as root would write it) and reads
// the lines back without their timestamps.
class TemporaryLog {
 public:
  explicit TemporaryLog(const std::string& name)
      : root_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "Library/Logs");
    MacInstaller::configureLog({root_, [] { return true; }, std::chrono::system_clock::now, false});
  }
  ~TemporaryLog() {
    MacInstaller::configureLog({});
    std::filesystem::remove_all(root_);
  }

  std::vector<std::string> lines() const {
    std::ifstream in(root_ / "Library/Logs/Quillmarch Agent.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("  ") + 2));
    return out;
  }

 private:
  std::filesystem::path root_;
};
