/*
 * Tests the installer's log, its program runner and its lookup of the console user with real files
 * and processes. The log tests share a fixture that redirects the log below a temporary directory
 * and replaces the root check and the clock, so that whole lines can be compared. The other tests
 * need no fixture: one starts shell commands, the other writes small seat and session files and
 * passes their directory in.
 */
#include "installer/MacInstaller.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class Log : public ::testing::Test {
 protected:
  // The process id keeps test processes running at the same time out of each other's directories.
  fs::path root = fs::path(::testing::TempDir()) / ("qm-log-" + std::to_string(::getpid()));
  fs::path file = root / "var/log/quillmarch-agent.log";
  bool isRoot = true;

  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(file.parent_path());
    // The lambda reads isRoot at call time, so a test can change it after SetUp.
    MacInstaller::configureLog({root, [this] { return isRoot; },
                                [] { return sys_days(2026y / 1 / 31) + 9h + 15min + 2s; }, false});
  }
  void TearDown() override {
    // The configured lambda points into this fixture, so it is replaced before the fixture is
    // destroyed.
    MacInstaller::configureLog({});
    fs::remove_all(root);
  }
  std::string contents() {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(Log, CreatesTheFileWithMode0644AndAppends) {
  MacInstaller::log("first");
  MacInstaller::log("second");
  EXPECT_EQ(contents(), "2026-01-31T09:15:02Z  first\n2026-01-31T09:15:02Z  second\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Log, EmptiesAFileOverTheLimitFirst) {
  // Exactly 1000000 bytes is still within the limit and gets appended to; one byte more empties
  // the file first. The temporary stream closes at the end of the statement, so the full size is
  // on disk before log runs.
  std::ofstream(file, std::ios::binary) << std::string(1000000, 'x');
  MacInstaller::log("kept");
  EXPECT_EQ(contents().size(), 1000000 + std::string("2026-01-31T09:15:02Z  kept\n").size());
  std::ofstream(file, std::ios::binary) << std::string(1000001, 'x');
  MacInstaller::log("fresh");
  EXPECT_EQ(contents(), "2026-01-31T09:15:02Z  fresh\n");
}

TEST_F(Log, NotRootWritesNoFile) {
  isRoot = false;
  MacInstaller::log("only to the system log");
  EXPECT_FALSE(fs::exists(file));
}

TEST(Run, ExitStatusOrMinusOne) {
  EXPECT_EQ(MacInstaller::run("/bin/sh", {"-c", "exit 3"}), 3);
  EXPECT_EQ(MacInstaller::run("/bin/sh", {"-c", "echo hidden; echo hidden >&2"}), 0);
  // A program that cannot be started gives -1, which differs from the exit statuses above.
  EXPECT_EQ(MacInstaller::run("/nonexistent/program", {}), -1);
}

TEST(ConsoleUser, ActiveSessionOfSeat0) {
  const fs::path runtime =
      fs::path(::testing::TempDir()) / ("qm-logind-" + std::to_string(::getpid()));
  fs::remove_all(runtime);
  fs::create_directories(runtime / "seats");
  fs::create_directories(runtime / "sessions");
  auto write = [&](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  EXPECT_EQ(MacInstaller::consoleUser(runtime), std::nullopt);  // no seat state at all
  write(runtime / "seats/seat0", "IS_SEAT0=1\nACTIVE=3\nACTIVE_UID=1000\n");
  write(runtime / "sessions/3", "UID=1000\nCLASS=user\n");
  EXPECT_EQ(MacInstaller::consoleUser(runtime), 1000u);
  // The seat file still names session 3 and uid 1000, but a greeter session does not count as a
  // user.
  write(runtime / "sessions/3", "UID=113\nCLASS=greeter\n");
  EXPECT_EQ(MacInstaller::consoleUser(runtime), std::nullopt);
  // A seat whose active uid is 0 gives no console user, even with a session of class user.
  write(runtime / "seats/seat0", "ACTIVE=4\nACTIVE_UID=0\n");
  write(runtime / "sessions/4", "CLASS=user\n");
  EXPECT_EQ(MacInstaller::consoleUser(runtime), std::nullopt);
  fs::remove_all(runtime);
}

}  // namespace
