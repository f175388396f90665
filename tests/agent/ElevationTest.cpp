#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/regex.hpp>

#include "ScopedEnvironment.hpp"
#include "app/InstallerElevation.hpp"
#include "installer/MacInstaller.hpp"

namespace {

namespace fs = std::filesystem;
using MacInstaller::Elevated;

// Only root owns the programs the administrator-run actions may start.
#define REQUIRE_ROOT()                                                                     \
  if (::getuid() != 0)                                                                     \
  GTEST_SKIP() << "skipped: the program run as administrator must be root's own; run the " \
                  "tests as root to cover it"

const std::string kRefused =
    "The administrator password prompt couldn't be shown, or this account isn't allowed to install.";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// A fake `pkexec` first on PATH: it records its arguments one per line, copies the request
// file of an install (with its mode and its folder's mode) as the root side would see it,
// writes the chosen result file, prints the chosen standard error and exits with the chosen
// status. TMPDIR points at a folder of the test's own, so leftovers can be seen.
class FakePkexec : public ::testing::Test {
 protected:
  fs::path dir = fs::path(::testing::TempDir()) / ("qm-pkexec-" + std::to_string(::getpid()));
  fs::path bin = dir / "bin";
  fs::path temporary = dir / "tmp";
  fs::path arguments = dir / "arguments";
  fs::path request = dir / "request";
  fs::path modes = dir / "modes";
  ScopedEnvironment path = ScopedEnvironment::pathFirst(bin);
  ScopedEnvironment tmp{"TMPDIR", temporary.string()};
  // The system's fixed places under a root of the test's own, so that no copy installed on
  // this machine counts.
  fs::path root = dir / "root";
  ScopedEnvironment rootSetting{MacInstaller::kRootVariable, root.string()};

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(bin);
    fs::create_directories(temporary);
    fs::create_directories(root);
  }

  // A program under the root that only root can change (so, made by a test running as root).
  fs::path place(std::string_view fixed, fs::perms mode = fs::perms(0755)) {
    const fs::path program = root / fs::path(fixed).relative_path();
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/true", program, fs::copy_options::overwrite_existing);
    fs::permissions(program, mode);
    return program;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The test's folder has no quote in its name, so it can sit in single quotes; the chosen
  // texts go through files so that they need no quoting at all.
  void install(int status, const std::string& errorText,
               const std::optional<std::string>& result = std::nullopt) {
    fs::remove(arguments);
    fs::remove(request);
    fs::remove(modes);
    std::ofstream(dir / "stderr", std::ios::binary) << errorText;
    fs::remove(dir / "result");
    if (result) std::ofstream(dir / "result", std::ios::binary) << *result;
    const std::string d = "'" + dir.string() + "'";
    std::ofstream(bin / "pkexec") << "#!/bin/sh\n"
                                  << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << d
                                  << "/arguments\n"
                                  << "if [ \"$2\" = --install-from ]; then\n"
                                  << "  cp \"$3\" " << d << "/request\n"
                                  << "  stat -c %a \"$3\" \"$(dirname \"$3\")\" > " << d
                                  << "/modes\n"
                                  << "  if [ -f " << d << "/result ]; then cp " << d
                                  << "/result \"$3.result\"; fi\n"
                                  << "fi\n"
                                  << "cat " << d << "/stderr >&2\n"
                                  << "exit " << status << "\n";
    fs::permissions(bin / "pkexec", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  }

  std::vector<std::string> recorded() { return lines(readFile(arguments)); }
  static std::string self() { return fs::canonical("/proc/self/exe").string(); }
  static std::string selfFolder() { return fs::path(self()).parent_path().string(); }
};

TEST_F(FakePkexec, ArgumentsArriveUnchanged) {
  install(0, "");
  const std::vector<std::string> sent = {
      "/home/o'brien/\"Quillmarch\" \\ tools/quillmarch-agent/quillmarch-agent", "--install-from",
      "$HOME `id` *", ""};
  EXPECT_EQ(MacInstaller::runAsAdministrator(sent), Elevated::done());
  EXPECT_EQ(recorded(), sent);
}

TEST_F(FakePkexec, ExitStatusDecidesTheOutcome) {
  struct Case {
    int status;
    std::string errorText;
    Elevated outcome;
  };
  for (const Case& c : {
           Case{0, "", Elevated::done()},
           Case{0, "a warning on the way\n", Elevated::done()},
           Case{126, "", Elevated::cancelled()},
           Case{127, "Error executing command as another user: Not authorized\n",
                Elevated::failed(kRefused)},
           Case{1, "\n  Updating needs administrator rights.\n\n",
                Elevated::failed("Updating needs administrator rights.")},
           Case{70, "first line\nsecond line\n", Elevated::failed("first line\nsecond line")},
           Case{1, "", Elevated::failed("The installer stopped.")},
           Case{3, " \n", Elevated::failed("The installer stopped.")},
       }) {
    install(c.status, c.errorText);
    EXPECT_EQ(MacInstaller::runAsAdministrator({"/bin/true"}), c.outcome)
        << "status " << c.status << ", standard error: " << c.errorText;
  }
}

// A system without polkit: the person is told there is no administrator prompt, and the log
// says why.
TEST_F(FakePkexec, WithoutPkexecThePersonAndTheLogAreTold) {
  ::setenv("PATH", bin.c_str(), 1);  // the fake is not installed
  std::vector<std::string> logged;
  MacInstaller::LogSettings settings;
  settings.systemLog = false;
  settings.isRoot = [] { return false; };
  settings.echo = [&logged](const std::string& line) { logged.push_back(line); };
  MacInstaller::configureLog(settings);
  const auto outcome = MacInstaller::runAsAdministrator({"/bin/true"});
  MacInstaller::configureLog({});
  EXPECT_EQ(outcome, Elevated::failed("This computer has no administrator password prompt "
                                      "(polkit's pkexec isn't installed), so nothing can be run "
                                      "as administrator."));
  EXPECT_EQ(logged, std::vector<std::string>{
                        "the administrator password prompt couldn't be started: pkexec: No such "
                        "file or directory (PATH=" +
                        bin.string() + ")"});
}

// "Cancel" while the prompt waits for the password ends it, and the command never runs. A
// pkexec that has already become root cannot be signalled by the user (here: it ignores the
// signal); its command then runs, and its outcome is what is returned.
TEST_F(FakePkexec, ACancelEndsAWaitingPromptButNotARunningCommand) {
  const fs::path gate = dir / "gate";
  const fs::path started = dir / "started";
  const fs::path marker = dir / "marker";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  struct Case {
    std::string what;
    bool becameRoot;
    Elevated outcome;
  };
  for (const Case& c : {Case{"waiting for the password", false, Elevated::cancelled()},
                        Case{"already root", true, Elevated::done()}}) {
    SCOPED_TRACE(c.what);
    fs::remove(started);
    fs::remove(marker);
    const std::string d = "'" + dir.string() + "'";
    // Waits at the gate as a prompt waits for its password, then runs the command.
    std::ofstream(bin / "pkexec") << "#!/bin/sh\n"
                                  << (c.becameRoot ? "trap '' TERM\n" : "") << "touch " << d
                                  << "/started\n"
                                  << "read line < " << d << "/gate\n"
                                  << "exec \"$@\"\n";
    fs::permissions(bin / "pkexec", fs::perms::owner_all);
    std::stop_source cancel;
    std::optional<Elevated> outcome;
    std::thread prompt([&] {
      outcome =
          MacInstaller::runAsAdministrator({"/usr/bin/touch", marker.string()}, cancel.get_token());
    });
    while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.request_stop();
    if (c.becameRoot) std::ofstream(gate) << "password\n";  // waits for the prompt to read
    prompt.join();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(fs::exists(marker), c.becameRoot);
  }
}

// The program started as root is one only root can change: the installed copy, else the
// packaged one, else this program when it lies in root's folders alone. A copy anyone else
// could have changed is never started, and the person is told why.
TEST_F(FakePkexec, OnlyAProgramOnlyRootCanChangeRunsAsRoot) {
  REQUIRE_ROOT();
  const fs::path downloaded = dir / "download/quillmarch-agent/quillmarch-agent";
  fs::create_directories(downloaded.parent_path());
  fs::copy_file("/bin/true", downloaded);
  fs::permissions(downloaded, fs::perms(0775));  // its group may change it
  const fs::path installed = root / fs::path(MacInstaller::kInstalledExecutable).relative_path();
  const fs::path packaged = root / fs::path(MacInstaller::kPackagedExecutable).relative_path();
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::optional<fs::path> runs;
  };
  const Case cases[] = {
      {"nothing installed, a download", [] {}, std::nullopt},
      {"the packaged program", [&] { place(MacInstaller::kPackagedExecutable); }, packaged},
      {"and the installed copy", [&] { place(MacInstaller::kInstalledExecutable); }, installed},
      {"the installed copy writable by its group",
       [&] { fs::permissions(installed, fs::perms(0775)); }, packaged},
      {"the installed copy's folder writable by all",
       [&] {
         fs::permissions(installed, fs::perms(0755));
         fs::permissions(installed.parent_path(), fs::perms(0777));
       },
       packaged},
      {"the installed copy a link",
       [&] {
         fs::remove_all(installed.parent_path());
         fs::create_directories(installed.parent_path());
         fs::create_symlink(packaged, installed);
       },
       packaged},
      {"the packaged program owned by another user",
       [&] { ASSERT_EQ(::chown(packaged.c_str(), 65534, 65534), 0); }, std::nullopt},
  };
  install(0, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    EXPECT_EQ(MacInstaller::trustedExecutable(root, downloaded), c.runs);
    fs::remove(arguments);
    const auto outcome = MacInstaller::installElevated(InstalledAgentConfig{}, {}, downloaded);
    if (c.runs) {
      EXPECT_EQ(outcome, std::nullopt);
      EXPECT_EQ(recorded().at(0), c.runs->string());
    } else {
      EXPECT_EQ(outcome,
                "There is no copy of Quillmarch Agent here that only an administrator can "
                "change, so none can be run as administrator. Install the quillmarch-agent "
                "package first.");
      EXPECT_FALSE(fs::exists(arguments)) << "nothing may be started";
      EXPECT_TRUE(fs::is_empty(temporary)) << "no request is written";
    }
  }
}

TEST_F(FakePkexec, InstallHandsOverAPrivateRequestAndCleansUp) {
  REQUIRE_ROOT();
  const fs::path packaged = place(MacInstaller::kPackagedExecutable);
  InstalledAgentConfig config;
  config.hostId = "0123456789abcdef0123456789abcdef";
  config.owner = "owner@example.com";
  config.ownerName = "O'Brien \"Owner\"";
  config.iterations = 600000;
  config.site = "https://share.quillmarch.example";
  struct Case {
    int status;
    std::string errorText;
    std::optional<std::string> result;
    std::optional<std::string> message;
  };
  for (const Case& c : {
           Case{0, "", std::nullopt, std::nullopt},
           Case{126, "", std::nullopt,
                "The administrator password prompt was cancelled, so nothing was installed."},
           Case{1, "exit 1\n", "Installing needs administrator rights.",
                "Installing needs administrator rights."},
           Case{1, "The request vanished.\n", std::nullopt, "The request vanished."},
           Case{1, "", std::nullopt, "The installer stopped."},
           Case{127, "", std::nullopt, kRefused},
       }) {
    install(c.status, c.errorText, c.result);
    EXPECT_EQ(MacInstaller::installElevated(config), c.message) << "status " << c.status;

    const auto args = recorded();
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[3], "--source");
    EXPECT_EQ(args[4], selfFolder());
    EXPECT_EQ(args[0], packaged.string());
    EXPECT_EQ(args[1], "--install-from");
    const fs::path sent = args[2];
    EXPECT_EQ(sent.parent_path().parent_path(), temporary);
    EXPECT_TRUE(boost::regex_match(
        sent.filename().string(),
        boost::regex("Quillmarch-Agent-install-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.json")))
        << sent;
    EXPECT_EQ(readFile(request), config.encoded());
    EXPECT_EQ(lines(readFile(modes)), (std::vector<std::string>{"600", "700"}));
    // The request, the result and the private folder are gone, whatever the outcome.
    EXPECT_FALSE(fs::exists(sent.parent_path()));
    EXPECT_TRUE(fs::is_empty(temporary));
  }
}

TEST_F(FakePkexec, InstallReportsARequestThatCannotBeWritten) {
  REQUIRE_ROOT();
  const fs::path packaged = place(MacInstaller::kPackagedExecutable);
  install(0, "");
  ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
  const auto message = MacInstaller::installElevated(InstalledAgentConfig{});
  ASSERT_TRUE(message);
  EXPECT_EQ(message->rfind("The install details couldn't be written: ", 0), 0u) << *message;
  EXPECT_GT(message->size(), std::string("The install details couldn't be written: ").size());
  EXPECT_FALSE(fs::exists(arguments)) << "nothing may run without a request";
}

TEST_F(FakePkexec, UpdateAndRemovalThroughTheModelsElevation) {
  REQUIRE_ROOT();
  const fs::path packaged = place(MacInstaller::kPackagedExecutable);
  InstallerElevation elevation;
  Elevation& model = elevation;
  struct Case {
    const char* option;
    int status;
    std::string errorText;
    std::optional<std::string> message;
  };
  for (const Case& c : {
           Case{"--update-installed", 0, "", std::nullopt},
           Case{"--update-installed", 126, "", "The administrator password prompt was cancelled."},
           Case{"--update-installed", 1,
                "Open the newly downloaded Quillmarch Agent to update this installation.\n",
                "Open the newly downloaded Quillmarch Agent to update this installation."},
           Case{"--uninstall", 0, "", std::nullopt},
           Case{"--uninstall", 126, "", "The administrator password prompt was cancelled."},
           Case{"--uninstall", 1, "", "The installer stopped."},
           Case{"--uninstall", 127, "", kRefused},
       }) {
    install(c.status, c.errorText);
    const bool update = std::string(c.option) == "--update-installed";
    EXPECT_EQ(update ? model.updateElevated() : model.uninstallElevated(), c.message)
        << c.option << " status " << c.status;
    std::vector<std::string> expected{packaged.string(), c.option};
    if (update) expected.insert(expected.end(), {"--source", selfFolder()});
    EXPECT_EQ(recorded(), expected);
  }
}

TEST_F(FakePkexec, InstallThroughTheModelsElevation) {
  REQUIRE_ROOT();
  const fs::path packaged = place(MacInstaller::kPackagedExecutable);
  install(126, "");
  InstallerElevation elevation;
  EXPECT_EQ(static_cast<Elevation&>(elevation).installElevated(InstalledAgentConfig{}, {}),
            "The administrator password prompt was cancelled, so nothing was installed.");
  EXPECT_EQ(recorded().at(1), "--install-from");
}

}  // namespace
