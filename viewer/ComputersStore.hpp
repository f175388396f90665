#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// One computer with unattended access, as the helper saved it. Never a password: the
// computer ID (which its static key must prove) is what makes later connections safe.
struct SavedComputer {
  std::string name;
  std::string id;
  std::string site;
  std::string os;
  std::string staticKey;  // Base64 X9.63, when the installation's answer gave it
  friend bool operator==(const SavedComputer&, const SavedComputer&) = default;
};

// The helper's saved computers in one JSON file ($XDG_CONFIG_HOME/quillmarch/computers.json,
// else ~/.config/…), readable by its owner only. Each change rewrites the whole file through
// a temporary one and a rename, so a crash leaves the old list or the new one, never half.
// Used from the program's one thread.
class ComputersStore {
 public:
  explicit ComputersStore(std::filesystem::path file) : file_(std::move(file)) {}

  // The file for this user, from the environment.
  static std::filesystem::path defaultPath();

  const std::filesystem::path& path() const { return file_; }

  // An absent file is an empty list. Throws ShareError when the file cannot be read.
  std::vector<SavedComputer> load() const;
  // Throws ShareError when the file cannot be written.
  void save(const std::vector<SavedComputer>& computers) const;

 private:
  std::filesystem::path file_;
};

// The saved computer named `key`, else the one whose ID it is.
std::optional<SavedComputer> findComputer(const std::vector<SavedComputer>& computers,
                                          const std::string& key);

// The longest texts kept of a computer's fields, in characters. The name and the system come
// from the computer itself, which may be hostile: the list stays small and readable.
inline constexpr std::size_t kMaxNameCharacters = 64;
inline constexpr std::size_t kMaxOsCharacters = 32;
inline constexpr std::size_t kMaxSiteCharacters = 2048;
inline constexpr std::size_t kMaxStaticKeyCharacters = 128;

// `computer` as it may be saved: each field without control characters and within its bound.
SavedComputer boundedForSaving(SavedComputer computer);

// Adds `computer` (bounded for saving), replacing one with the same ID. A name that another
// computer already has gets " 2", " 3"… appended. Returns the computer as saved.
SavedComputer addComputer(std::vector<SavedComputer>& computers, SavedComputer computer);

// Removes what findComputer finds, and returns it.
std::optional<SavedComputer> removeComputer(std::vector<SavedComputer>& computers,
                                            const std::string& key);

// The file's text, and back. Decoding throws ShareError for anything but such a list.
std::string encodeComputers(const std::vector<SavedComputer>& computers);
std::vector<SavedComputer> decodeComputers(const std::string& text);
