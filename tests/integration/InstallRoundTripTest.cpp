// The installer end to end with real processes: the user side of the application starts the
// built program through a fake pkexec, which runs it as this test's user (root) with the root
// folder moved to a temporary one. systemctl and pkill in that root are recording scripts, so
// nothing acts on this machine's services or processes.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ScopedEnvironment.hpp"
#include "TestFiles.hpp"
#include "installer/MacInstaller.hpp"
#include "unattended/InstalledAgentFiles.hpp"
#include "unattended/Unattended.hpp"

namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> filesUnder(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class InstallRoundTrip : public ::testing::Test {
 protected:
  fs::path dir = fs::path(::testing::TempDir()) / ("qm-roundtrip-" + std::to_string(::getpid()));
  fs::path root = dir / "root";
  fs::path commands = dir / "commands";
  fs::path builtBundle = MacInstaller::bundleOf(QUILLMARCH_AGENT);
  ScopedEnvironment path = ScopedEnvironment::pathFirst(dir / "bin");
  ScopedEnvironment tmp{"TMPDIR", (dir / "tmp").string()};
  // The application's side looks for the program to run as root under the same root.
  ScopedEnvironment rootSetting{MacInstaller::kRootVariable, root.string()};

  void SetUp() override {
    fs::remove_all(dir);
    // The system under the temporary root: recording tools and a console user's session.
    for (const char* tool : {"systemctl", "pkill"}) {
      writeScript(root / "usr/bin" / tool,
                  "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> " + quoted(commands) + "\n");
    }
    fs::create_directories(root / "run/systemd/seats");
    fs::create_directories(root / "run/systemd/sessions");
    std::ofstream(root / "run/systemd/seats/seat0") << "ACTIVE=4\nACTIVE_UID=1000\n";
    std::ofstream(root / "run/systemd/sessions/4") << "UID=1000\nCLASS=user\n";
    // pkexec that asks nothing: it runs the command as this test's user, in the test's root.
    writeScript(dir / "bin/pkexec", "#!/bin/sh\nexec env " +
                                        std::string(MacInstaller::kRootVariable) + "=" +
                                        quoted(root) + " \"$@\"\n");
    fs::create_directories(dir / "tmp");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::vector<std::string> takeCommands() {
    std::vector<std::string> lines;
    std::istringstream in(readFile(commands));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(commands);
    return lines;
  }
};

TEST_F(InstallRoundTrip, InstallUpdateAndRemoveWithTheBuiltProgram) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "skipped: the elevated program refuses everyone but root, and this test's "
                    "pkexec runs it as the test's own user";
  }
  const std::string key = QUILLMARCH_DEVELOPMENT_RELEASE_KEY;
  if (key.empty()) {
    GTEST_SKIP() << "skipped: this build carries a deployment's release key, whose private half "
                    "the tests do not have";
  }
  const InstalledAgentConfig config = Unattended::newConfig(
      Unattended::makeVerifier("correct horse"), "owner@example.com", "Owner");
  const InstalledAgentFiles files(root);
  const fs::path installed = root / "opt/quillmarch-agent";
  const std::string screenStop =
      "systemctl --user --machine=1000@.host stop net.quillmarch.agent.screen.service";
  // The package's program, as dpkg lays it down: the built folder, which the build signed.
  fs::create_directories(root / "usr/lib");
  fs::copy(builtBundle, root / "usr/lib/quillmarch-agent", fs::copy_options::recursive);
  const std::vector<std::string> packaged = filesUnder(root / "usr/lib/quillmarch-agent");

  // Install: the built folder is checked and copied, the configuration and both units laid
  // down.
  ASSERT_EQ(MacInstaller::installElevated(config, {}, QUILLMARCH_AGENT), std::nullopt);
  EXPECT_EQ(readFile(installed / "quillmarch-agent"), readFile(builtBundle / "quillmarch-agent"));
  EXPECT_EQ(files.installedFor(), "owner@example.com");
  EXPECT_EQ(files.installedComputerId(), config.hostId);
  EXPECT_TRUE(fs::exists(root / "etc/systemd/user/net.quillmarch.agent.screen.service"));
  auto ran = takeCommands();
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(ran.front(), screenStop);
  EXPECT_EQ(ran.back(),
            "systemctl --user --machine=1000@.host start net.quillmarch.agent.screen.service");
  EXPECT_EQ(filesUnder(dir / "tmp"), std::vector<std::string>{}) << "request and result removed";

  // Downloads whose executable, if it ever ran, would leave a marker: none of them is started
  // (the installed copy checks them), and none is laid down.
  const fs::path marker = dir / "marker";
  const fs::path download = dir / "Downloads/quillmarch-agent";
  const std::string sign = std::string(QUILLMARCH_SOURCE_DIR) + "/scripts/sign-bundle " +
                           quoted(download) + " " + quoted(fs::path(key));
  const auto plantMarker = [&] {
    fs::remove(download / "quillmarch-agent");
    writeScript(download / "quillmarch-agent", "#!/bin/sh\ntouch " + quoted(marker) + "\n");
  };
  const std::string notVerified = "The downloaded agent's signature couldn't be verified.";
  const std::string builtVersion = readFile(builtBundle / "version");
  struct Attack {
    std::string what;
    std::function<void()> make;
    bool install;  // tried with an install instead of an update
    std::string refusal;
  };
  const Attack attacks[] = {
      {"unsigned",
       [&] {
         fs::remove_all(download / "Signature");
         plantMarker();
       },
       false, notVerified},
      {"signed, then the executable replaced",
       [&] {
         ASSERT_EQ(shell(sign), 0);
         plantMarker();
       },
       false, notVerified},
      {"signed as an older release",
       [&] {
         plantMarker();
         std::ofstream(download / "version", std::ios::trunc) << "0.0.1\n";
         ASSERT_EQ(shell(sign), 0);
       },
       false,
       "The downloaded agent (version 0.0.1) is older than the installed one (version " +
           builtVersion.substr(0, builtVersion.find('\n')) + ")."},
      {"installed from, unsigned with a file added",
       [&] {
         fs::remove_all(download / "Signature");
         plantMarker();
         std::ofstream(download / "extra") << "added\n";
       },
       true, notVerified},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.what);
    fs::remove_all(download);
    fs::create_directories(download.parent_path());
    fs::copy(builtBundle, download, fs::copy_options::recursive);
    attack.make();
    const auto outcome =
        attack.install ? MacInstaller::installElevated(config, {}, download / "quillmarch-agent")
                       : MacInstaller::updateElevated(download / "quillmarch-agent");
    EXPECT_EQ(outcome, attack.refusal);
    EXPECT_FALSE(fs::exists(marker)) << "the download's own code ran";
    EXPECT_EQ(takeCommands(), std::vector<std::string>{}) << "the services are left alone";
    EXPECT_EQ(readFile(installed / "quillmarch-agent"), readFile(builtBundle / "quillmarch-agent"));
  }

  // A newer copy, signed with this build's development release key, replaces the first.
  fs::remove_all(download);
  fs::copy(builtBundle, download, fs::copy_options::recursive);
  std::ofstream(download / "version", std::ios::trunc) << "999.0.0\n";
  ASSERT_EQ(shell(sign), 0);
  ASSERT_EQ(MacInstaller::updateElevated(download / "quillmarch-agent"), std::nullopt);
  EXPECT_EQ(readFile(installed / "Signature/Manifest"), readFile(download / "Signature/Manifest"));
  EXPECT_EQ(readFile(installed / "version"), "999.0.0\n");
  ran = takeCommands();
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(ran.front(), screenStop);

  // Removal, run from the installed copy itself.
  ASSERT_EQ(MacInstaller::uninstallElevated(installed / "quillmarch-agent"), std::nullopt);
  ran = takeCommands();
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(ran.back(), "systemctl stop net.quillmarch.agent.service");
  EXPECT_EQ(files.installedFor(), std::nullopt);
  std::vector<std::string> left = {"run/systemd/seats/seat0", "run/systemd/sessions/4",
                                   "usr/bin/pkill", "usr/bin/systemctl",
                                   "var/log/quillmarch-agent.log"};
  for (const std::string& file : packaged) left.push_back("usr/lib/quillmarch-agent/" + file);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(filesUnder(root), left) << "the package's own files stay";
  const std::string log = readFile(root / "var/log/quillmarch-agent.log");
  for (const std::string& line : {"  installed for owner@example.com (computer ID " +
                                      config.hostId.substr(0, 8) + "\u2026)\n",
                                  std::string("  updated installed agent\n"),
                                  std::string("  removing unattended access\n")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " missing from\n" << log;
  }
}

}  // namespace
