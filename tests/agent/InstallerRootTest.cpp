// The administrator-run actions in a temporary root, with a runner that records the commands
// instead of running them. They refuse anyone but root, so most of these tests need the test
// process to be root and say so when they skip.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestFiles.hpp"
#include "installer/MacInstaller.hpp"
#include "unattended/InstalledAgentFiles.hpp"
#include "unattended/Unattended.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// GTEST_SKIP returns from the function it stands in, so this belongs at the top of the test body
// itself; inside a helper it would leave the helper alone.
#define REQUIRE_ROOT()                                                                        \
  if (::getuid() != 0)                                                                        \
  GTEST_SKIP() << "skipped: the administrator-run actions refuse everyone but root; run the " \
                  "tests as root to cover them"

// These paths have no leading slash on purpose: joining an absolute path to root would replace
// root and reach the real system. The same form is what the recorded command lines start with.
const std::string kApp = "opt/quillmarch-agent";
const std::string kSystemctl = "usr/bin/systemctl";
const std::string kDaemon = "net.quillmarch.agent.service";
const std::string kScreen = "net.quillmarch.agent.screen.service";
const std::string kNotVerified = "The downloaded agent's signature couldn't be verified.";

// The temporary stream is closed at the end of its statement, before the mode is set. Setting the
// mode explicitly makes it independent of the umask and of any file that was there before.
void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// A shell command's status and what it printed (both streams).
std::pair<int, std::string> shell(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, {}};
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int status = ::pclose(pipe);
  // A command ended by a signal has no exit status and is reported as -1, like one that could not
  // be started.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Good for paths without a single quote, which would end the quoting early.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

struct FileState {
  unsigned mode;
  uid_t user;
  gid_t group;
  friend bool operator==(const FileState&, const FileState&) = default;
};

// lstat looks at a link itself, not at its target. A missing file yields user and group 99999, so
// comparing it with a root-owned state fails instead of passing by chance.
FileState stateOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {0, 99999, 99999};
  return {static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// The regular files under a folder, relative to it.
std::vector<std::string> filesUnder(const fs::path& folder) {
  std::vector<std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // A link whose target is gone is listed too, since it is not a directory. The removal test
    // relies on this to notice enablement links left behind.
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), folder).string());
  }
  // Directory iteration has no fixed order, so the list is sorted to be comparable.
  std::sort(files.begin(), files.end());
  return files;
}

// A release key of the test's own, made once with the openssl tool.
struct TestKey {
  fs::path pem;
  std::vector<std::uint8_t> publicKey;
};

// Made on first use and shared by the tests of this process. Its folder lies outside the
// fixture's, so the cleanup after one test doesn't take the key from the next.
const TestKey& testKey() {
  static const TestKey key = [] {
    const fs::path dir = fs::path(::testing::TempDir()) / ("qm-key-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    TestKey made{dir / "release.pem", {}};
    shell("openssl genpkey -algorithm ed25519 -out " + quoted(made.pem));
    // The DER form of an Ed25519 public key ends with the 32 raw key bytes, so the tail of the
    // output is the key itself.
    shell("openssl pkey -in " + quoted(made.pem) + " -pubout -outform DER | tail -c 32 > " +
          quoted(dir / "public"));
    const std::string raw = readFile(dir / "public");
    made.publicKey.assign(raw.begin(), raw.end());
    return made;
  }();
  return key;
}

// Sign after the last write to the bundle: a file changed or added afterwards makes the copy fail
// verification, as the spoiled copies below do on purpose.
void sign(const fs::path& bundle) {
  const auto [status, out] = shell(std::string(QUILLMARCH_SOURCE_DIR) + "/scripts/sign-bundle " +
                                   quoted(bundle) + " " + quoted(testKey().pem));
  ASSERT_EQ(status, 0) << out;
}

// Built once, so the request a test writes and the values it later expects come from the same
// configuration, with the same computer ID.
const InstalledAgentConfig& config() {
  static const InstalledAgentConfig made = Unattended::newConfig(
      Unattended::makeVerifier("correct horse"), "owner@example.com", "Owner");
  return made;
}

// Gives each test an empty root, a signed download and a complete request. machine() ties these to
// the installer's actions and turns every command into a recorded line, which the tests compare
// with stopAll() and startAll(). The root folder itself is not created here, so its absence proves
// that a refused action wrote nothing.
class RootSide : public ::testing::Test {
 protected:
  fs::path dir = fs::path(::testing::TempDir()) / ("qm-root-" + std::to_string(::getpid()));
  fs::path root = dir / "root";
  fs::path download = dir / "download/quillmarch-agent";
  fs::path request = dir / "requests/Quillmarch-Agent-install-1.json";
  fs::path log = root / "var/log/quillmarch-agent.log";
  std::vector<std::string> commands;
  std::map<std::string, int> refused;  // a command line and the status it gets
  // The user at the console, or none. It is read when the action asks, so a test can change it at
  // will; the expected commands spell out 1000, so no other user fits them.
  std::optional<std::uint32_t> console = 1000;

  void SetUp() override {
    // Clears what an earlier run with the same process ID may have left.
    fs::remove_all(dir);
    makeBundle(download, "new");
    sign(download);
    fs::create_directories(request.parent_path());
    writeFile(request, config().encoded(), fs::perms(0600));
    MacInstaller::LogSettings settings;
    settings.root = root;
    settings.systemLog = false;
    // A fixed clock makes whole log lines comparable: they start with 2026-01-31T09:15:02Z.
    settings.now = [] { return sys_days(2026y / 1 / 31) + 9h + 15min + 2s; };
    MacInstaller::configureLog(settings);
  }
  void TearDown() override {
    // The log settings outlive the fixture, so they are put back to the defaults; otherwise later
    // tests would keep this root and the stopped clock.
    MacInstaller::configureLog({});
    fs::remove_all(dir);
  }

  // A program folder whose executable prints which build it is.
  static void makeBundle(const fs::path& bundle, const std::string& build,
                         const std::string& version = "1.4.0") {
    // Existing files that are not named here stay, so a test that wants a fresh bundle removes the
    // folder first; an old signature or an added file would otherwise remain.
    writeFile(bundle / "quillmarch-agent", "#!/bin/sh\necho " + build + "\n", fs::perms(0755));
    writeFile(bundle / "share/build.txt", build + "\n");
    writeFile(bundle / "version", version + "\n");
  }

  // The returned machine refers back to this fixture through its callbacks, so it must not be used
  // after the test ends.
  MacInstaller::Machine machine(const fs::path& bundle) {
    MacInstaller::Machine m;
    m.root = root;
    m.bundle = bundle;
    m.run = [this](const std::string& path, const std::vector<std::string>& arguments) {
      // The program is recorded relative to the root, so a call of systemctl reads
      // "usr/bin/systemctl stop ..." wherever the temporary folder lies.
      std::string line = fs::relative(path, root).string();
      for (const auto& a : arguments) line += " " + a;
      commands.push_back(line);
      // The whole line has to match, arguments included. A command that is not listed succeeds,
      // and a refused one is still recorded.
      const auto it = refused.find(line);
      return it == refused.end() ? 0 : it->second;
    };
    m.consoleUser = [this] { return console; };
    // Bundles are checked against the test's own key, which is why sign() can produce acceptable
    // ones.
    m.releaseKey = testKey().publicKey;
    return m;
  }

  // The pattern holds the full path under the temporary root, because -f matches against whole
  // command lines.
  std::string pkill() const {
    return "usr/bin/pkill -f " + (root / kApp).string() + "/quillmarch-agent --screen";
  }
  std::vector<std::string> stopAll() const {
    std::vector<std::string> lines;
    // "1000@.host" is systemctl's way of naming the service manager of user 1000 on this computer.
    // With nobody at the console there is no such manager to talk to and the line drops out,
    // leaving four commands of five.
    if (console) lines.push_back(kSystemctl + " --user --machine=1000@.host stop " + kScreen);
    lines.push_back(kSystemctl + " --global disable " + kScreen);
    lines.push_back(pkill());
    lines.push_back(kSystemctl + " disable " + kDaemon);
    lines.push_back(kSystemctl + " stop " + kDaemon);
    return lines;
  }
  std::vector<std::string> startAll() const {
    // The daemon comes first: if it cannot start, an install stops there and the two screen
    // commands are not run.
    std::vector<std::string> lines = {kSystemctl + " enable --now " + kDaemon,
                                      kSystemctl + " --global enable " + kScreen};
    if (console) lines.push_back(kSystemctl + " --user --machine=1000@.host start " + kScreen);
    return lines;
  }
  static std::vector<std::string> join(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // An installation laid down by the install itself, from the downloaded bundle.
  void installed() {
    // The install consumes the request, so a test that calls this a second time has to write a new
    // one first.
    ASSERT_EQ(MacInstaller::installFrom(request, machine(download)), 0);
    // Drops the commands of the preparation, so a test sees just those of the action it checks.
    commands.clear();
  }

  // Returns what the update printed to standard error, which is where it reports a refusal; an
  // install writes its refusal to a result file instead.
  std::string updateFrom(const fs::path& bundle, int expectedStatus) {
    ::testing::internal::CaptureStderr();
    const int status = MacInstaller::updateInstalled(machine(bundle));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, expectedStatus) << errors;
    return errors;
  }

  // Lists the working folders an update may leave beside the installed copy. Both a finished and a
  // refused update are expected to leave none.
  std::vector<std::string> stagingFolders() const {
    std::vector<std::string> found;
    if (!fs::exists(root / "opt")) return found;
    for (const auto& entry : fs::directory_iterator(root / "opt")) {
      if (entry.path().filename().string().rfind(".quillmarch-agent-update-", 0) == 0) {
        found.push_back(entry.path().filename().string());
      }
    }
    return found;
  }
};

TEST_F(RootSide, InstallLaysDownTheBundleConfigurationAndServices) {
  REQUIRE_ROOT();
  ASSERT_EQ(MacInstaller::installFrom(request, machine(download)), 0);

  EXPECT_FALSE(fs::exists(request)) << "the request is removed once read";
  EXPECT_FALSE(fs::exists(request.string() + ".result"));
  EXPECT_EQ(readFile(root / kApp / "quillmarch-agent"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(stateOf(root / kApp / "quillmarch-agent"), (FileState{0755, 0, 0}));

  const InstalledAgentFiles files(root);
  const fs::path configPath = files.resolve(InstalledAgentFiles::configPath);
  // Decoding and encoding again shows that the stored text is a readable configuration, not just
  // that some file exists.
  EXPECT_EQ(InstalledAgentConfig::decode(readFile(configPath)).encoded(), config().encoded());
  EXPECT_EQ(stateOf(configPath), (FileState{0600, 0, 0}));
  EXPECT_EQ(stateOf(files.resolve(InstalledAgentFiles::dataFolder)), (FileState{0755, 0, 0}));
  EXPECT_EQ(readFile(files.resolve(InstalledAgentFiles::ownerPath)), "owner@example.com");
  EXPECT_EQ(stateOf(files.resolve(InstalledAgentFiles::ownerPath)), (FileState{0644, 0, 0}));
  EXPECT_EQ(readFile(files.resolve(InstalledAgentFiles::computerIdPath)), config().hostId);
  EXPECT_EQ(stateOf(files.resolve(InstalledAgentFiles::computerIdPath)), (FileState{0644, 0, 0}));
  EXPECT_EQ(files.installedFor(), "owner@example.com");
  EXPECT_EQ(files.installedComputerId(), config().hostId);

  // Despite the constant's name, what lies at this path here is a systemd unit, as the lines
  // checked below show.
  const fs::path daemonUnit = files.resolve(InstalledAgentFiles::daemonPlist);
  const fs::path screenUnit = root / "etc/systemd/user" / kScreen;
  EXPECT_EQ(stateOf(daemonUnit), (FileState{0644, 0, 0}));
  EXPECT_EQ(stateOf(screenUnit), (FileState{0644, 0, 0}));
  // The path is quoted inside the unit, so systemd would take it as one word even if the root had
  // a space in it.
  const std::string executable = "\"" + (root / kApp).string() + "/quillmarch-agent\"";
  const std::string daemon = readFile(daemonUnit);
  for (const std::string& line :
       {"ExecStart=" + executable + " --daemon\n", std::string("Restart=always\n"),
        std::string("RestartSec=10\n"), "StandardError=append:" + log.string() + "\n",
        std::string("WantedBy=multi-user.target\n")}) {
    EXPECT_NE(daemon.find(line), std::string::npos) << line << " missing from\n" << daemon;
  }
  const std::string screen = readFile(screenUnit);
  for (const std::string& line :
       {"ExecStart=" + executable + " --screen\n", std::string("Restart=always\n"),
        std::string("RestartSec=10\n"), std::string("PartOf=graphical-session.target\n"),
        std::string("WantedBy=graphical-session.target\n"),
        "ConditionPathExists=" + (root / kApp).string() + "/quillmarch-agent\n"}) {
    EXPECT_NE(screen.find(line), std::string::npos) << line << " missing from\n" << screen;
  }
  // Unlike the daemon's unit, this one doesn't send its standard error to the log file.
  EXPECT_EQ(screen.find("StandardError"), std::string::npos);

  // The stop commands are run even on an empty root, before anything is started.
  EXPECT_EQ(commands, join(stopAll(), startAll()));
  // The log names the first eight characters of the computer ID, followed by an ellipsis, and the
  // install adds exactly one line.
  EXPECT_EQ(readFile(log), "2026-01-31T09:15:02Z  installed for owner@example.com (computer ID " +
                               config().hostId.substr(0, 8) + "\u2026)\n");
}

TEST_F(RootSide, InstallFromTheInstalledCopyLeavesItInPlace) {
  REQUIRE_ROOT();
  makeBundle(root / kApp, "installed");
  // The download has no such file, so it survives only if the folder was not replaced.
  writeFile(root / kApp / "marker", "kept");
  // Reached through a link, as a person may have opened it.
  fs::create_directories(dir / "links");
  fs::create_directory_symlink(root / kApp, dir / "links/agent");
  // The source and the installed copy are the same folder under two names. Comparing the paths as
  // text would miss that, and the installer would treat the copy as a new bundle.
  ASSERT_EQ(MacInstaller::installFrom(request, machine(dir / "links/agent")), 0);
  EXPECT_EQ(readFile(root / kApp / "marker"), "kept");
  EXPECT_EQ(readFile(root / kApp / "share/build.txt"), "installed\n");
}

TEST_F(RootSide, ABadRequestIsRefusedBeforeAnythingIsStoppedOrWritten) {
  REQUIRE_ROOT();
  InstalledAgentConfig incomplete = config();
  incomplete.owner.clear();
  InstalledAgentConfig wrongId = config();
  // Picks a first character that differs from the present one: "a" becomes "b" and anything else
  // becomes "a". The ID keeps its length, so an installer that checked the length alone would
  // accept it.
  wrongId.hostId[0] = wrongId.hostId[0] == 'a' ? 'b' : 'a';
  const struct Case {
    std::optional<std::string> contents;  // none: no request file at all
    std::string result;
  } cases[] = {
      {incomplete.encoded(), "The install request was incomplete."},
      {wrongId.encoded(), "The install request was incomplete."},
      {"{\"hostId\": 1}", "\"hostId\" is not a string"},
      {"not json", "agent.json is not a JSON object"},
      {std::nullopt, "No such file or directory: " + request.string()},
      {std::string(200 * 1024, ' '), "File too large: " + request.string()},
  };
  // The last case holds 204800 spaces, which would otherwise be reported as not being JSON; its
  // message shows that the size is checked before the contents.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    fs::remove(request);
    if (c.contents) writeFile(request, *c.contents, fs::perms(0600));
    EXPECT_EQ(MacInstaller::installFrom(request, machine(download)), 1);
    EXPECT_EQ(readFile(request.string() + ".result"), c.result);
    EXPECT_EQ(commands, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(root)) << "nothing may be written under the root";
    // A result left here would be read as the answer to the next case.
    fs::remove(request.string() + ".result");
  }
}

// The request's name is chosen by the user side: a link to a complete request elsewhere, or a
// fifo whose writer would hand over a complete request once root opened it, is refused without
// being followed or waited for.
TEST_F(RootSide, ARequestThatIsNoRegularFileIsRefused) {
  REQUIRE_ROOT();
  const fs::path elsewhere = dir / "elsewhere.json";
  // The target is a complete request, so the kind of file is the one thing left to refuse.
  writeFile(elsewhere, config().encoded(), fs::perms(0600));
  fs::create_symlink(elsewhere, dir / "requests/link.json");
  ASSERT_EQ(::mkfifo((dir / "requests/fifo.json").c_str(), 0600), 0);

  ::signal(SIGPIPE, SIG_IGN);  // the writer may find the reader gone
  const struct Case {
    fs::path request;
    std::string result;
  } cases[] = {
      {dir / "requests/link.json",
       "Too many levels of symbolic links: " + (dir / "requests/link.json").string()},
      {dir / "requests/fifo.json", "Not a regular file: " + (dir / "requests/fifo.json").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.string());
    const bool fifo = c.request.filename() == "fifo.json";
    // A writer that waits for whoever opens the fifo and gives it a complete request.
    std::thread writer;
    if (fifo) {
      writer = std::thread([path = c.request] {
        // Opening a fifo for writing blocks until somebody opens it for reading, so this thread
        // may still be waiting when the installer has returned.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const std::string text = config().encoded();
        [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
        ::close(fd);
      });
    }
    EXPECT_EQ(MacInstaller::installFrom(c.request, machine(download)), 1);
    if (fifo) {
      // Lets a writer still waiting for a reader go.
      const int release = ::open(c.request.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      // The non-blocking read end opened above lets a waiting writer through, and it stays open
      // until the thread has finished, so the join cannot hang on a fifo without a reader.
      writer.join();
      if (release >= 0) ::close(release);
    }
    EXPECT_EQ(readFile(c.request.string() + ".result"), c.result);
    EXPECT_EQ(commands, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(root)) << "nothing may be written under the root";
    fs::remove(c.request.string() + ".result");
  }
}

TEST_F(RootSide, OnlyTheDaemonMustStart) {
  REQUIRE_ROOT();
  // The text must equal the recorded line character for character, or the refusal would not take
  // effect and the case would pass without testing anything.
  const std::string userStart = kSystemctl + " --user --machine=1000@.host start " + kScreen;
  const struct Case {
    std::optional<std::uint32_t> console;
    std::string refusedCommand;
    int status;
    std::string result;
  } cases[] = {
      {1000, userStart, 0, ""},
      {1000, kSystemctl + " --global enable " + kScreen, 0, ""},
      {std::nullopt, "", 0, ""},
      {1000, kSystemctl + " enable --now " + kDaemon, 1,
       "Your system couldn't start the system helper."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusedCommand);
    console = c.console;
    // An empty command line matches nothing, so in the case with nobody at the console every
    // command succeeds.
    refused = {{c.refusedCommand, 1}};
    commands.clear();
    // Each case after the first installs over the one before, which is allowed because an equal
    // version is not an older one.
    writeFile(request, config().encoded(), fs::perms(0600));
    EXPECT_EQ(MacInstaller::installFrom(request, machine(download)), c.status);
    EXPECT_EQ(readFile(request.string() + ".result"), c.result);
    fs::remove(request.string() + ".result");
    std::vector<std::string> expected = join(stopAll(), startAll());
    // After the daemon's refused start nothing else is run: five stop commands and the one that
    // failed make six.
    if (c.status != 0) expected.resize(stopAll().size() + 1);
    EXPECT_EQ(commands, expected);
  }
}

// An ordinary user gets the refusal and changes nothing. When the tests run as root, the
// action runs in a child that has given up root for "nobody".
TEST_F(RootSide, AnOrdinaryUserIsRefused) {
  // Without root nothing can be installed first; the root then stays absent, and the file list is
  // empty before and after.
  if (::getuid() == 0) installed();
  // The child runs as another user and still has to write its result and its error file into this
  // folder. The request is made readable for everyone for the same reason.
  fs::permissions(request.parent_path(), fs::perms::all);
  writeFile(request, config().encoded(), fs::perms(0644));
  const auto before = filesUnder(root);
  const fs::path errors = request.parent_path() / "errors";

  const auto asOrdinaryUser = [&](auto action) {
    // Giving up root cannot be undone in a process, so each action gets a child of its own. The
    // child's copy of the commands is lost with it, so its exit status carries the news: 97 for a
    // command run, 98 and 99 for a failed preparation.
    const pid_t child = ::fork();
    if (child == 0) {
      // The group has to go first: once the user ID is no longer root's, the process may not
      // change its group.
      if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
      if (!std::freopen(errors.c_str(), "w", stderr)) ::_exit(98);
      const int status = action();
      // _exit skips the usual flushing, so without this the message could be lost; it also keeps
      // the child from running the parent's exit handlers.
      std::fflush(stderr);
      ::_exit(commands.empty() ? status : 97);  // a command run counts as a failure
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(asOrdinaryUser([&] { return MacInstaller::installFrom(request, machine(download)); }),
            1);
  EXPECT_EQ(readFile(request.string() + ".result"), "Installing needs administrator rights.");
  EXPECT_EQ(asOrdinaryUser([&] { return MacInstaller::updateInstalled(machine(download)); }), 1);
  // The error file is truncated for every child, so it holds the update's message alone.
  EXPECT_EQ(readFile(errors), "Updating needs administrator rights.\n");
  EXPECT_EQ(asOrdinaryUser([&] { return MacInstaller::uninstall(machine(download)); }), 1);
  EXPECT_EQ(filesUnder(root), before);
}

TEST_F(RootSide, UpdateRefusesWithoutACompleteInstallationOrFromTheInstalledCopy) {
  REQUIRE_ROOT();
  installed();
  sign(download);
  // One missing unit file is enough for the installation to count as incomplete.
  fs::remove(root / "etc/systemd/user" / kScreen);
  EXPECT_EQ(updateFrom(download, 1), "There is no complete installation to update.\n");
  // Completes the installation again, so that the next refusal can only be about where the update
  // comes from.
  writeFile(root / "etc/systemd/user" / kScreen, MacInstaller::screenUnit(machine(download)));
  EXPECT_EQ(updateFrom(root / kApp, 1),
            "Open the newly downloaded Quillmarch Agent to update this installation.\n");
  EXPECT_EQ(commands, std::vector<std::string>{});
  EXPECT_EQ(stagingFolders(), std::vector<std::string>{});
}

// What is refused before anything is stopped, both by an install and by an update: an
// unsigned copy, one changed or added to after signing, and a signed older release.
struct Spoiled {
  const char* what;
  // Gets a fresh, unsigned bundle and does any signing itself, because the order of signing and
  // changing is what sets the cases apart.
  std::function<void(const fs::path&)> make;
  std::string refusal;
};
const std::vector<Spoiled>& spoiledCopies() {
  static const std::vector<Spoiled> cases = {
      {"unsigned", [](const fs::path&) {}, kNotVerified},
      {"one byte changed",
       [](const fs::path& b) {
         sign(b);
         // "nex" is as long as "new", so comparing file sizes would not reveal the change.
         writeFile(b / "share/build.txt", "nex\n");
       },
       kNotVerified},
      {"one file added",
       [](const fs::path& b) {
         sign(b);
         writeFile(b / "helper", "#!/bin/sh\n", fs::perms(0755));
       },
       kNotVerified},
      {"the version raised after signing",
       [](const fs::path& b) {
         sign(b);
         // A higher version gets past the comparison with the installed one, so the refusal must
         // come from the signature, which covers the version file too.
         writeFile(b / "version", "9.0.0\n");
       },
       kNotVerified},
      {"signed as an older release",
       [](const fs::path& b) {
         // Written before signing, so the signature holds and the version decides: 1.3.9 is older
         // than 1.4.0.
         writeFile(b / "version", "1.3.9\n");
         sign(b);
       },
       "The downloaded agent (version 1.3.9) is older than the installed one (version 1.4.0)."},
  };
  return cases;
}

TEST_F(RootSide, UpdateInstallsOnlyASignedCopyNotOlderThanTheInstalledOne) {
  REQUIRE_ROOT();
  installed();
  const std::string before = readFile(root / kApp / "quillmarch-agent");
  for (const Spoiled& c : spoiledCopies()) {
    SCOPED_TRACE(c.what);
    fs::remove_all(download);
    makeBundle(download, "new");
    c.make(download);
    EXPECT_EQ(updateFrom(download, 1), c.refusal + "\n");
    EXPECT_EQ(readFile(root / kApp / "quillmarch-agent"), before);
    EXPECT_EQ(commands, std::vector<std::string>{}) << "the services are left alone";
    EXPECT_EQ(stagingFolders(), std::vector<std::string>{});
  }
}

TEST_F(RootSide, InstallLaysDownOnlyASignedCopyNotOlderThanTheInstalledOne) {
  REQUIRE_ROOT();
  // The first pass runs on an empty root, the second over an installation. The second begins with
  // a new download and request, because the first left a spoiled copy behind.
  for (const bool over : {false, true}) {
    if (over) {
      fs::remove_all(download);
      makeBundle(download, "new");
      sign(download);
      writeFile(request, config().encoded(), fs::perms(0600));
      installed();
    }
    const std::string before = over ? readFile(root / kApp / "quillmarch-agent") : "";
    for (const Spoiled& c : spoiledCopies()) {
      // An older but properly signed release would be installed here, since there is no version to
      // compare it with.
      if (!over && c.refusal != kNotVerified) continue;  // nothing installed to be older than
      SCOPED_TRACE(std::string(c.what) + (over ? ", over an installation" : ""));
      fs::remove_all(download);
      makeBundle(download, "new");
      c.make(download);
      writeFile(request, config().encoded(), fs::perms(0600));
      EXPECT_EQ(MacInstaller::installFrom(request, machine(download)), 1);
      EXPECT_EQ(readFile(request.string() + ".result"), c.refusal);
      fs::remove(request.string() + ".result");
      EXPECT_EQ(commands, std::vector<std::string>{}) << "the services are left alone";
      EXPECT_EQ(over ? readFile(root / kApp / "quillmarch-agent") : "", before);
      // After the first pass's refusals the program folder must not even exist; in the second it
      // must still be there.
      EXPECT_EQ(fs::exists(root / kApp), over);
      EXPECT_EQ(stagingFolders(), std::vector<std::string>{});
    }
  }
}

TEST_F(RootSide, UpdateSwapsTheBundleOrRollsBack) {
  REQUIRE_ROOT();
  installed();
  fs::remove_all(download);
  makeBundle(download, "newer");
  sign(download);

  // The same refusal is tolerated by an install, but here it makes the update fail.
  refused = {{kSystemctl + " --user --machine=1000@.host start " + kScreen, 1}};
  EXPECT_EQ(updateFrom(download, 1), "Your system couldn't start the screen helper.\n");
  EXPECT_EQ(readFile(root / kApp / "share/build.txt"), "new\n");
  // The failed attempt stops and starts everything, and putting the old copy back does so once
  // more: 5 + 3 + 5 + 3 = 16 commands. The screen helper's start is refused the second time as
  // well, and the old bundle is still back in place.
  EXPECT_EQ(commands, join(join(stopAll(), startAll()), join(stopAll(), startAll())));
  EXPECT_EQ(stagingFolders(), std::vector<std::string>{});

  refused.clear();
  commands.clear();
  EXPECT_EQ(updateFrom(download, 0), "");
  EXPECT_EQ(readFile(root / kApp / "share/build.txt"), "newer\n");
  // The signature is installed along with the files it covers.
  EXPECT_TRUE(fs::exists(root / kApp / "Signature/Manifest"));
  EXPECT_EQ(commands, join(stopAll(), startAll()));
  EXPECT_EQ(stagingFolders(), std::vector<std::string>{}) << "the previous copy is removed";
  const std::string logText = readFile(log);
  // Cuts the log at its last time stamp, leaving the newest line.
  EXPECT_EQ(logText.substr(logText.rfind("2026-")),
            "2026-01-31T09:15:02Z  updated installed agent\n");
}

TEST_F(RootSide, RemovalLeavesNothingOfTheInstallation) {
  REQUIRE_ROOT();
  for (const std::optional<std::uint32_t> user :
       {std::optional<std::uint32_t>(1000), std::optional<std::uint32_t>()}) {
    SCOPED_TRACE(user ? "someone at the console" : "nobody at the console");
    console = user;
    writeFile(request, config().encoded(), fs::perms(0600));
    installed();
    // What systemd itself would have made: the enablement links and the daemon's socket.
    fs::create_directories(root / "etc/systemd/system/multi-user.target.wants");
    // The link is relative to its own folder and points to the unit one level up. Once the unit is
    // removed it dangles, and filesUnder() would still list it.
    fs::create_symlink("../" + kDaemon,
                       root / "etc/systemd/system/multi-user.target.wants" / kDaemon);
    fs::create_directories(root / "etc/systemd/user/graphical-session.target.wants");
    fs::create_symlink("../" + kScreen,
                       root / "etc/systemd/user/graphical-session.target.wants" / kScreen);
    writeFile(root / "run/quillmarch-agent.sock", "");

    EXPECT_EQ(MacInstaller::uninstall(machine(download)), 0);
    std::vector<std::string> expected;
    if (user) expected.push_back(kSystemctl + " --user --machine=1000@.host stop " + kScreen);
    // Nothing is disabled by command, yet the enablement links made above have to be gone as well.
    // The daemon itself is stopped last, after systemd has reloaded its units.
    expected.push_back(pkill());
    expected.push_back(kSystemctl + " daemon-reload");
    expected.push_back(kSystemctl + " stop " + kDaemon);
    EXPECT_EQ(commands, expected);
    // The log is the one file that stays, and the removal adds its own line to it.
    EXPECT_EQ(filesUnder(root), std::vector<std::string>{"var/log/quillmarch-agent.log"});
    EXPECT_FALSE(fs::exists(root / kApp));
    EXPECT_FALSE(fs::exists(root / "var/lib/quillmarch-agent"));
    const std::string logText = readFile(log);
    EXPECT_EQ(logText.substr(logText.rfind("2026-")),
              "2026-01-31T09:15:02Z  removing unattended access\n");
    commands.clear();
  }
}

// The unit files as systemd itself reads them, with the installed executable in place.
TEST_F(RootSide, TheServiceDefinitionsPassSystemdsCheck) {
  REQUIRE_ROOT();
  if (shell("command -v systemd-analyze").first != 0) {
    GTEST_SKIP() << "skipped: systemd-analyze is not installed (scripts/install-deps adds it)";
  }
  installed();
  const auto system =
      shell("systemd-analyze verify " + quoted(root / "etc/systemd/system" / kDaemon));
  // Comparing the output as well as the status makes a mere warning from systemd fail the test.
  EXPECT_EQ(system, std::make_pair(0, std::string())) << system.second;
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  const auto user =
      shell("XDG_RUNTIME_DIR=" + quoted(dir / "runtime") + " systemd-analyze --user verify " +
            quoted(root / "etc/systemd/user" / kScreen));
  EXPECT_EQ(user, std::make_pair(0, std::string())) << user.second;
}

}  // namespace
