#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// File work shared by the installer's two sides. Every function reports failures as
// std::system_error or std::filesystem::filesystem_error carrying the system's description.
namespace installerFiles {

struct Owner {
  uid_t user = 0;
  gid_t group = 0;
};

// Writes `bytes` to a new file beside `path` that only its creator can read until it is
// complete, gives it `mode` (whatever the umask) and, when asked, `owner`, flushes it to disk
// and renames it into place: a reader sees the old file or the whole new one, never a part.
void writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                     std::optional<Owner> owner = std::nullopt);

// Creates the folder and every missing folder above it with `mode` (whatever the umask).
// Folders that exist already are left as they are.
void makeFolders(const std::filesystem::path& path, mode_t mode);

// The whole file, when it is at most `limit` bytes long; longer files fail with EFBIG so that
// no request can make the reader hold an unbounded amount. A symbolic link fails (ELOOP), and
// anything but a regular file fails with "Not a regular file: PATH" without being read or
// waited for.
std::string readBounded(const std::filesystem::path& path, std::size_t limit);

// Copies a bundle folder with its modes (links copied as links, never followed).
void copyBundle(const std::filesystem::path& source, const std::filesystem::path& target);

// Takes away every write permission of group and others in a copied bundle: nothing a root
// service runs may be changed by anyone else.
void protectCopy(const std::filesystem::path& bundle);

// systemctl's option that addresses one user's service manager.
std::string userManagerOption(std::uint32_t user);

// A person's description of what went wrong: a ShareError's sentence, the system's words for
// a file or system error (with the path concerned), else the exception's text.
std::string describe(const std::exception& error);

}  // namespace installerFiles
