/*
 * Checks saved settings against a real file in a temporary folder. One test saves an invite
 * through one store, reads it through another and clears it; the second reads numbers that are
 * malformed or absent.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/PendingInvite.hpp"
#include "ui/QtSettingsStore.hpp"

namespace {

namespace fs = std::filesystem;

// QSettings finds its file under XDG_CONFIG_HOME, which the test points at a folder of its
// own before the first store is made, so the person's real settings are never touched.
class QtSettingsStoreTest : public ::testing::Test {
 protected:
  // The process id keeps concurrent runs from deleting each other's folder.
  static inline fs::path home =
      fs::path(::testing::TempDir()) / ("qm-settings-" + std::to_string(::getpid()));

  static void SetUpTestSuite() {
    fs::remove_all(home);
    fs::create_directories(home);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(home); }
};

TEST_F(QtSettingsStoreTest, PendingInviteLastsInTheApplicationsSettingsFile) {
  // A quarter second is exact in binary, so the equality check below also catches lost fractions.
  constexpr double kSavedAt = 1769850902.25;
  {
    // The scope ends this store before the file is read, as QSettings may hold writes back until
    // then.
    QtSettingsStore store;
    PendingInvite(store, [] { return kSavedAt; }).save("code=482913507");
  }
  const fs::path file = home / "Quillmarch" / "Quillmarch Agent.conf";
  ASSERT_TRUE(fs::exists(file));
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_NE(text.str().find("pendingInviteTime="), std::string::npos) << text.str();

  QtSettingsStore store;
  EXPECT_EQ(store.text("pendingInvite"), "code=482913507");
  EXPECT_EQ(store.number("pendingInviteTime"), kSavedAt);
  // The injected clock ages the invite 599 seconds without waiting.
  EXPECT_EQ(PendingInvite(store, [] { return kSavedAt + 599; }).load(), "code=482913507");

  PendingInvite(store).clear();
  EXPECT_EQ(store.text("pendingInvite"), std::nullopt);
  EXPECT_EQ(store.number("pendingInviteTime"), 0);
}

TEST_F(QtSettingsStoreTest, ANonNumberReadsAsZero) {
  QtSettingsStore store;
  store.set("pendingInviteTime", std::string("yesterday"));
  EXPECT_EQ(store.number("pendingInviteTime"), 0);
  EXPECT_EQ(store.number("neverSet"), 0);
  // Both tests share one settings file, so the bad value must not stay.
  store.remove("pendingInviteTime");
}

}  // namespace
