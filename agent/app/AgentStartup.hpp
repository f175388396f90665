#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/PendingInvite.hpp"

// What the interactive application reads about itself at start: the invite it was started
// for, the relay site and its version. Stateless; the inputs (arguments, bundle folder,
// settings) are passed in so that tests can supply their own, and the model keeps what it
// reads. Any thread.
namespace AgentStartup {

// The environment variable that points the application at another relay site.
inline constexpr const char* kSiteVariable = "QUILLMARCH_SITE";
// The extended attributes browsers record on a download, in the order they are consulted.
inline constexpr const char* kOriginAttribute = "user.xdg.origin.url";
inline constexpr const char* kReferrerAttribute = "user.xdg.referrer.url";

// This process's arguments from /proc/self/cmdline, the program path first.
std::vector<std::string> processArguments();

// The program folder of an executable: the folder it lies in.
std::filesystem::path bundlePath(const std::filesystem::path& executable);
// This process's bundle folder.
std::filesystem::path bundlePath();

// The addresses a browser recorded when it downloaded `path`: the origin, then the referrer,
// each when present and read whole. Empty, and no error, for a file that was never
// downloaded (for example one copied from a disk).
std::vector<std::string> downloadedFrom(const std::filesystem::path& path);

// The first join found, in this order: the arguments after the program path joined with
// single spaces, the bundle folder's name, each address the bundle was downloaded from, the
// invite pending from before a restart. None when no place holds one.
std::optional<std::string> findInvite(const std::vector<std::string>& arguments,
                                      const std::filesystem::path& bundle,
                                      const PendingInvite& pending);

// The relay site: QUILLMARCH_SITE when it is set, not empty, and parses as a URL reference
// (used unchanged, even a relative one), else the default site.
std::string site();

// The release's version from the program folder's file `version`, else "dev".
std::string version(const std::filesystem::path& bundle);

}  // namespace AgentStartup
