#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "unattended/AgentPaths.hpp"

// The fixed places of an installed agent's files. The paths are absolute on the installed
// system; they are resolved under a root folder, which is "/" in the program and a temporary
// folder in tests. Reads never fail: problems give absent or empty results.
class InstalledAgentFiles {
 public:
  static constexpr std::string_view dataFolder = agentPaths::dataFolder;
  static constexpr std::string_view ownerPath = agentPaths::ownerPath;
  static constexpr std::string_view computerIdPath = agentPaths::computerIdPath;
  // The daemon's service definition: a systemd system unit. Its presence means "installed".
  static constexpr std::string_view daemonPlist = agentPaths::daemonUnit;
  static constexpr std::string_view configPath = agentPaths::configPath;

  explicit InstalledAgentFiles(std::filesystem::path root = "/") : root_(std::move(root)) {}

  // Where a fixed path lies under this root.
  std::filesystem::path resolve(std::string_view fixedPath) const;

  // The owner of the installation: absent when the daemon's service definition does not
  // exist; otherwise the trimmed owner.txt, or empty when it cannot be read.
  std::optional<std::string> installedFor() const;

  // The installed computer's ID: present only when the service definition exists and
  // computer-id.txt holds (after trimming) a well-formed computer ID.
  std::optional<std::string> installedComputerId() const;

 private:
  std::filesystem::path root_;
};
