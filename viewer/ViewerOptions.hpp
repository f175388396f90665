#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "display/AgentDisplay.hpp"

// What the command line asked for, checked against what each command accepts. Made once by
// the program's entry; plain data, no behaviour.
struct ViewerOptions {
  // "invite", "connect", "uninstall", "computers", "wake", or empty for the top level.
  std::string command;
  // For "computers": "list" or "remove".
  std::string subcommand;
  // NAME|ID for connect, uninstall and computers remove; the MAC for wake.
  std::string target;
  bool help = false;

  std::optional<std::string> site;
  std::optional<std::string> tokenFile;

  bool install = false;
  bool passwordStdin = false;
  bool open = false;
  std::optional<std::string> name;
  std::optional<std::string> saveAs;
  std::optional<std::string> wake;
  std::optional<std::string> snapshot;
  std::optional<int> snapshotAfter;  // seconds after the session starts
  std::optional<int> listen;
  std::optional<int> maxHeight;
  std::optional<AgentDisplay::Viewport> viewport;

  friend bool operator==(const ViewerOptions&, const ViewerOptions&) = default;
};

// A command line the program cannot run; the sentence says why (exit status 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the arguments after the program's name. Options may come anywhere, before or after the
// command, as "--name value" or "--name=value". Throws UsageError.
ViewerOptions parseViewerArguments(const std::vector<std::string>& arguments);

// The help text of a command (the top level for an empty command).
std::string viewerUsage(const std::string& command);
