/*
 * Keeps the list of saved computers as JSON on disk and edits it in memory. ComputersStore turns
 * the file into a vector and back through decodeComputers and encodeComputers, while addComputer
 * and removeComputer change just the caller's vector, so an edit lasts only once save is called.
 * boundedForSaving runs both when a computer is added and when the file is decoded, so the same
 * limits hold whichever way an entry comes in.
 */
#include "ComputersStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "TerminalText.hpp"
#include "base/Errors.hpp"
#include "base/Text.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

fs::path ComputersStore::defaultPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // Only an absolute path counts: with XDG_CONFIG_HOME=conf and HOME=/home/u the result is still
  // under /home/u/.config. Without a usable HOME either, the path is relative to the working
  // directory.
  if (config && *config == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : ".") / ".config";
  }
  return base / "quillmarch" / "computers.json";
}

std::vector<SavedComputer> ComputersStore::load() const {
  std::error_code error;
  if (!fs::exists(file_, error)) return {};
  std::ifstream in(file_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Reading through rdbuf leaves the state of the stream alone, so this catches a file that could
  // not be opened. An empty file gets past it and is refused by decodeComputers, as no text is not
  // valid JSON.
  if (!in.good() && !in.eof()) {
    throw ShareError("The saved computers in " + file_.string() + " couldn't be read.");
  }
  try {
    return decodeComputers(text.str());
  } catch (const ShareError&) {
    // Worded again here because decodeComputers sees only the text and cannot name the file.
    throw ShareError("The saved computers in " + file_.string() + " couldn't be read.");
  }
}

void ComputersStore::save(const std::vector<SavedComputer>& computers) const {
  // Encoded before the disk is touched, so an exception from it leaves no temporary file behind.
  const std::string text = encodeComputers(computers);
  const fs::path folder = file_.parent_path();
  std::error_code error;
  fs::create_directories(folder, error);
  const std::string failed = "The saved computers couldn't be written to " + file_.string() + ".";
  if (error) throw ShareError(failed);
  // Created 0600 from the start (not chmod'ed later), so the list is never readable by others,
  // not even for a moment.
  std::string temporary = (folder / ".computers.json.XXXXXX").string();
  // mkstemp fills in the X's in place, so the string then holds the real name for rename and
  // unlink. The file sits in the target's own folder because rename cannot cross file systems.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw ShareError(failed);
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t written = 0;
  // A write may take less than it was given: if 60 of 100 bytes go out, the next call starts at
  // offset 60 with 40. An interrupted call is retried, and a result of zero counts as failure so
  // the loop cannot spin.
  while (ok && written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is released even after an earlier
  // step failed.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), file_.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    throw ShareError(failed);
  }
}

std::optional<SavedComputer> findComputer(const std::vector<SavedComputer>& computers,
                                          const std::string& key) {
  // A name first: a helper may well name a computer with something that looks like an ID.
  for (const auto& computer : computers) {
    if (computer.name == key) return computer;
  }
  // A second pass, not a second test in the first loop, so a name further down still wins over an
  // ID further up.
  for (const auto& computer : computers) {
    if (computer.id == key) return computer;
  }
  return std::nullopt;
}

SavedComputer boundedForSaving(SavedComputer computer) {
  auto bound = [](const std::string& value, std::size_t characters) {
    // The cut comes last, so the limit applies to the text that is actually kept.
    return text::firstCharacters(TerminalText::printable(value), characters);
  };
  computer.name = bound(computer.name, kMaxNameCharacters);
  computer.os = bound(computer.os, kMaxOsCharacters);
  computer.site = bound(computer.site, kMaxSiteCharacters);
  computer.staticKey = bound(computer.staticKey, kMaxStaticKeyCharacters);
  return computer;
}

SavedComputer addComputer(std::vector<SavedComputer>& computers, SavedComputer given) {
  SavedComputer computer = boundedForSaving(std::move(given));
  // The old entry goes before the names are compared; otherwise a computer saved again would clash
  // with itself and be renamed.
  std::erase_if(computers, [&](const SavedComputer& c) { return c.id == computer.id; });
  const std::string base = computer.name.empty() ? "Computer" : computer.name;
  computer.name = base;
  // Each try starts from the base name: with "Desk" and "Desk 2" taken the result is "Desk 3", not
  // "Desk 2 3".
  for (int n = 2; std::any_of(computers.begin(), computers.end(),
                              [&](const SavedComputer& c) { return c.name == computer.name; });
       ++n) {
    computer.name = base + " " + std::to_string(n);
  }
  computers.push_back(computer);
  return computer;
}

std::optional<SavedComputer> removeComputer(std::vector<SavedComputer>& computers,
                                            const std::string& key) {
  auto found = findComputer(computers, key);
  if (found) {
    // found is a copy, so it outlives the erasure. Erasing goes by ID even when the key matched a
    // name.
    std::erase_if(computers, [&](const SavedComputer& c) { return c.id == found->id; });
  }
  return found;
}

std::string encodeComputers(const std::vector<SavedComputer>& computers) {
  json list = json::array();
  for (const auto& c : computers) {
    json entry{{"name", c.name}, {"id", c.id}, {"site", c.site}, {"os", c.os}};
    // Left out when empty; decodeComputers reads a missing field as empty, so the value survives
    // the round trip.
    if (!c.staticKey.empty()) entry["static"] = c.staticKey;
    list.push_back(std::move(entry));
  }
  return json{{"computers", list}}.dump(2) + "\n";
}

std::vector<SavedComputer> decodeComputers(const std::string& text) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // fails the next check.
  const json document = json::parse(text, nullptr, false);
  if (!document.is_object() || !document.contains("computers") ||
      !document["computers"].is_array()) {
    throw ShareError("The saved computers couldn't be read.");
  }
  std::vector<SavedComputer> out;
  for (const auto& entry : document["computers"]) {
    // A missing field, or one that is not a string, reads as empty. That is harmless for "os", but
    // for "name" or "id" it makes the check below refuse the list.
    auto field = [&](const char* key) {
      return entry.is_object() && entry.contains(key) && entry[key].is_string()
                 ? entry[key].get<std::string>()
                 : std::string();
    };
    // A list edited by hand, or written by an older version, is held to the same bounds.
    SavedComputer computer =
        boundedForSaving({field("name"), field("id"), field("site"), field("os"), field("static")});
    // Tested after bounding, so a name with nothing left is refused too. One bad entry rejects the
    // whole list instead of being dropped, which a later save would make permanent.
    if (computer.name.empty() || computer.id.empty()) {
      throw ShareError("The saved computers couldn't be read.");
    }
    out.push_back(std::move(computer));
  }
  return out;
}
