/*
 * Checks the viewer's list of saved computers, the cleaning of text that others supply, and the
 * PNG writer. The list tests work on a plain vector; the store test takes such a list through a
 * real file in a temporary folder and back. The text test follows one hostile entry from cleaning
 * through adding to encoding, then decodes an oversized list. The PNG test encodes pixels and
 * reads them back with the separate decoder in PngDecode.hpp.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ComputersStore.hpp"
#include "PngDecode.hpp"
#include "PngFile.hpp"
#include "ScopedEnvironment.hpp"
#include "TerminalText.hpp"
#include "base/Errors.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kIdA(32, 'a');
const std::string kIdB(32, 'b');

TEST(ComputersStore, FindsAddsAndRemovesByNameOrId) {
  std::vector<SavedComputer> list;
  EXPECT_EQ(addComputer(list, {"Desk", kIdA, "http://s", "mac", ""}).name, "Desk");
  // Another computer with a taken name gets a number; the same computer again replaces itself.
  EXPECT_EQ(addComputer(list, {"Desk", kIdB, "http://s", "mac", ""}).name, "Desk 2");
  // The ID decides what is replaced: kIdA's entry "Desk" becomes "Office", so the list stays at
  // two and the name "Desk" is gone. The lookup of "Desk" below must then find nothing, not "Desk
  // 2".
  EXPECT_EQ(addComputer(list, {"Office", kIdA, "http://t", "mac", ""}).name, "Office");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(addComputer(list, {"", std::string(32, 'c'), "", "", ""}).name, "Computer");

  const std::pair<std::string, std::optional<std::string>> lookups[] = {
      {"Office", kIdA}, {kIdB, kIdB}, {"Desk 2", kIdB}, {"Desk", std::nullopt}, {"", std::nullopt}};
  for (const auto& [key, id] : lookups) {
    const auto found = findComputer(list, key);
    // Mapping to an optional ID lets one comparison cover both a hit and a miss.
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, id) << key;
  }
  // Of the three entries, "Desk 2" and "Computer" are left after this.
  EXPECT_EQ(removeComputer(list, kIdA)->name, "Office");
  EXPECT_EQ(removeComputer(list, "Office"), std::nullopt);
  EXPECT_EQ(list.size(), 2u);
}

TEST(ComputersStore, SavesOnlyForItsOwnerAndReadsBackWhatItWrote) {
  // The process ID keeps test runs at the same time out of each other's folder.
  const fs::path dir = fs::path(::testing::TempDir()) / ("qm-store-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    ScopedEnvironment config("XDG_CONFIG_HOME", dir.string());
    EXPECT_EQ(ComputersStore::defaultPath(), dir / "quillmarch/computers.json");
  }
  const ComputersStore store(dir / "quillmarch/computers.json");
  // A file that does not exist is an empty list, not an error; an empty file, further down, is an
  // error.
  EXPECT_TRUE(store.load().empty());
  const std::vector<SavedComputer> list = {{"Desk", kIdA, "http://127.0.0.1:1", "mac", "BAAA"},
                                           {"Laptop", kIdB, "", "", ""}};
  ::umask(022);
  // Under the umask set above, a file created in the ordinary way would get 0644, so the 0600
  // below shows that save restricts the mode itself. It also has to create the folder, which does
  // not exist yet.
  store.save(list);
  EXPECT_EQ(store.load(), list);
  struct stat info {};
  ASSERT_EQ(::stat(store.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "quillmarch"), fs::directory_iterator()), 1);

  const std::string broken[] = {"", "[]", R"({"computers": {}})",
                                R"({"computers": [{"name": "Desk"}]})"};
  for (const auto& text : broken) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // load reads it.
    std::ofstream(store.path()) << text;
    EXPECT_THROW(store.load(), ShareError) << text;
  }
  fs::remove_all(dir);
}

// Texts a computer chooses reach the terminal and the saved list: controls never pass, and what
// is saved stays small however much was sent.
TEST(TerminalText, OutsideTextsLoseTheirControlsAndSavedFieldsTheirExcess) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x07c"
  // would be one character, not a bell and a "c".
  const std::pair<std::string, std::string> cases[] = {
      {"Desk", "Desk"},
      {"\x1b[2K\rallowed\nbridge: 127.0.0.1:1", "[2Kallowedbridge: 127.0.0.1:1"},
      {"a\tb\x07"
       "c\x7f",
       "abc"},
      {"5 \xe2\x82\xac na\xc3\xafve", "5 \xe2\x82\xac na\xc3\xafve"},  // UTF-8 stays
      {"x\xc2\x9b"
       "31mred",
       "x31mred"},  // a C1 CSI
      {"stray \x9b byte", "stray \xef\xbf\xbd byte"},
  };
  for (const auto& [given, shown] : cases)
    EXPECT_EQ(TerminalText::printable(given), shown) << given;
  // With true, tabs are kept while the other controls still go.
  EXPECT_EQ(TerminalText::printable("name\tid\x1b", true), "name\tid");

  std::vector<SavedComputer> list;
  const SavedComputer saved =
      addComputer(list, {"\x1b]0;owned\x07" + std::string(100, 'n'), kIdA, "http://s",
                         std::string(60 * 1024, 'o') + "\x1b[H", std::string(4096, 'k')});
  // Controls go before the cut: without ESC and BEL, "]0;owned" counts 8 characters, and the rest
  // of the limit is filled with "n".
  EXPECT_EQ(saved.name, "]0;owned" + std::string(kMaxNameCharacters - 8, 'n'));
  EXPECT_EQ(saved.os, std::string(kMaxOsCharacters, 'o'));
  EXPECT_EQ(saved.staticKey.size(), kMaxStaticKeyCharacters);
  EXPECT_EQ(list.front(), saved);
  EXPECT_LT(encodeComputers(list).size(), 1024u);
  // A list that holds more, edited by hand, is read within the same bounds.
  const auto read =
      decodeComputers(R"({"computers": [{"name": ")" + std::string(500, 'd') + R"(", "id": ")" +
                      kIdB + R"(", "os": ")" + std::string(5000, 'o') + R"("}]})");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read.front().name.size(), kMaxNameCharacters);
  EXPECT_EQ(read.front().os.size(), kMaxOsCharacters);
}

TEST(PngFile, DecodesToThePixelsItWasGiven) {
  const std::pair<int, int> sizes[] = {{1, 1}, {3, 2}, {97, 41}};
  for (const auto& [width, height] : sizes) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    // The values repeat only after 256 bytes, so neighbouring rows differ and a shifted or swapped
    // row shows.
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const auto png = decodePng(PngFile::encode(width, height, rgb));
    ASSERT_TRUE(png) << width << "x" << height;
    EXPECT_EQ(png->width, width);
    EXPECT_EQ(png->height, height);
    EXPECT_EQ(png->rgb, rgb);
  }
  // A flipped bit anywhere in a chunk fails its CRC.
  auto bytes = PngFile::encode(2, 2, std::vector<std::uint8_t>(12, 9));
  // Byte 20 is the top byte of the height: 8 bytes of signature, 4 of length, 4 of type and 4 of
  // width come before it.
  bytes[20] ^= 1;
  EXPECT_FALSE(decodePng(bytes));
}

}  // namespace
