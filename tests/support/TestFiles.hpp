#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Small file helpers of the process tests.

// The whole file, or empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An executable script (0755), with its folder made first.
inline void writeScript(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}
