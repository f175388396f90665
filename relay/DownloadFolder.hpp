#pragma once

#include <optional>
#include <string>
#include <string_view>

// The folder whose files the relay offers for download (the agent's packages). Only regular
// files directly in it are served, by a plain file name: no path, no link followed, nothing
// hidden. The folder is read at each request, so packages can be replaced while it runs.
// Any thread.
class DownloadFolder {
 public:
  explicit DownloadFolder(std::string path) : path_(std::move(path)) {}

  // The agent package the invite page links to: the newest regular file named
  // "quillmarch-agent…" ending in ".deb"; none when there is none.
  std::optional<std::string> agentPackage() const;

  // An open descriptor of the regular file `name` in the folder (the caller closes it), or -1.
  int open(std::string_view name) const;

  // A name of letters, digits and . _ + ~ - that does not start with a dot.
  static bool plainName(std::string_view name);

 private:
  std::string path_;
};
