// The agent's texts that name this computer or its system say so in Linux words.
#include <gtest/gtest.h>

#include <string>

#include "platform/UserTexts.hpp"

namespace {

TEST(UserTexts, NoTextNamesAnotherSystemOrItsPlaces) {
  const char* const foreign[] = {
      "Mac", "macOS", "/Library", "/Applications", "System Settings", "Accessibility", "launchd"};
  const auto all = texts::all();
  EXPECT_GT(all.size(), 30u);
  for (const std::string& text : all) {
    for (const char* word : foreign) {
      EXPECT_EQ(text.find(word), std::string::npos) << text;
    }
  }
  EXPECT_EQ(texts::installedOs, "linux");
}

}  // namespace
