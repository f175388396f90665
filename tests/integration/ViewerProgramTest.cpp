// The viewer program as a helper runs it: a process against the development relay process and
// the agent program on a private Xvfb, the person's presses made through the X server. Once as
// a one-off session (snapshot, bridge, decline, refusals), once installed: the agent program's
// install through a fake pkexec into a temporary root, then the daemon and a screen helper of
// the built program in that root, reached with the saved computer.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "PngDecode.hpp"
#include "Process.hpp"
#include "ProgramRun.hpp"
#include "ScopedEnvironment.hpp"
#include "TestFiles.hpp"
#include "VncClient.hpp"
#include "XServer.hpp"
#include "installer/MacInstaller.hpp"
#include "unattended/InstalledAgentFiles.hpp"

// Xlib last: its macros break the headers above.
#include "DesktopPerson.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "helper-token";
constexpr const char* kPassword = "correct horse battery";

// Pixels of a snapshot (RGB) that differ from a screen (BGRA), outside the pointer's box and
// the `skipped` boxes; `where` gets the box around them.
int differences(const DecodedPng& png, const std::vector<std::uint8_t>& screen, int width,
                std::pair<int, int> pointer, const std::vector<Person::Box>& skipped,
                Person::Box& where) {
  if (png.rgb.size() / 3 != screen.size() / 4 || png.width != width) return -1;
  int count = 0, left = width, top = png.height, right = -1, bottom = -1;
  for (std::size_t i = 0; i < png.rgb.size() / 3; ++i) {
    const int x = static_cast<int>(i % width), y = static_cast<int>(i / width);
    if (std::abs(x - pointer.first) < 40 && std::abs(y - pointer.second) < 40) continue;
    bool skip = false;
    for (const auto& b : skipped) {
      skip = skip || (x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height);
    }
    const std::uint8_t* s = &screen[i * 4];
    if (!skip &&
        (png.rgb[i * 3] != s[2] || png.rgb[i * 3 + 1] != s[1] || png.rgb[i * 3 + 2] != s[0])) {
      ++count;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
  }
  where = {left, top, right - left + 1, bottom - top + 1};
  return count;
}

class ViewerProgram : public ::testing::Test {
 protected:
  fs::path dir = fs::path(::testing::TempDir()) / ("qm-viewer-" + std::to_string(::getpid()));
  std::unique_ptr<XServer> x;
  std::unique_ptr<Person> person;
  std::unique_ptr<Process> relay;
  std::string site;
  std::vector<std::unique_ptr<ScopedEnvironment>> environment;
  // Every screen seen while a snapshot was being taken: the snapshot must be one of them.
  std::vector<std::vector<std::uint8_t>> screens;
  bool recording = false;
  Person::Box differingBox;                  // where the closest screen differed from the snapshot
  std::optional<Person::Box> pressedWindow;  // the agent's window where a button was pressed

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
    x = std::make_unique<XServer>(XServer::Kind::xvfb, "1280x800");
    ASSERT_FALSE(x->name().empty()) << "Xvfb did not start";
    person = std::make_unique<Person>(x->name());
    ASSERT_TRUE(person->ok());
    ::Display* d = person->display();
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    const unsigned long colours[] = {0x2060a0, 0xe0c040, 0x40a060};
    for (int i = 0; i < 3; ++i) {
      XSetForeground(d, gc, colours[i]);
      XFillRectangle(d, DefaultRootWindow(d), gc, 40 + i * 140, 500, 120, 250);
    }
    XFreeGC(d, gc);
    XSync(d, False);

    std::ofstream(dir / "accounts.json")
        << R"({"accounts": [{"token": ")" << kToken
        << R"(", "name": "Helen Helper", "email": "helen@example.com", "provider": "google"}]})";
    relay = std::make_unique<Process>(
        std::vector<std::string>{QUILLMARCH_RELAY, "--accounts", (dir / "accounts.json").string()});
    const std::string first = relay->line();
    ASSERT_EQ(first.rfind("listening on ", 0), 0u) << first;
    site = "http://" + first.substr(std::string("listening on ").size());
    for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
             {"DISPLAY", x->name()},
             {"QUILLMARCH_SITE", site},
             {"QUILLMARCH_TOKEN", kToken},
             {"HOME", (dir / "home").string()},
             {"XDG_CONFIG_HOME", (dir / "home/config").string()},
             {"QT_QPA_PLATFORM", "xcb"}}) {
      environment.push_back(std::make_unique<ScopedEnvironment>(name, value));
    }
  }
  void TearDown() override {
    relay.reset();
    fs::remove_all(dir);
  }

  std::string errorFile(const std::string& name) const { return (dir / (name + ".err")).string(); }

  // Presses a button of the agent's window (the last or the first of its bottom row) until the
  // viewer prints a line starting with one of `answers`; returns that line.
  std::optional<std::string> press(ProgramRun& viewer, bool last,
                                   const std::vector<std::string>& answers) {
    for (int attempt = 0; attempt < 120; ++attempt) {
      // Only a question has two buttons side by side; the steps before it have one (Cancel).
      const auto window = person->windowTitled("Quillmarch Agent");
      const auto buttons = window ? person->questionButtons(*window) : std::nullopt;
      if (buttons) {
        const auto at = last ? buttons->second : buttons->first;
        pressedWindow = *window;
        person->click(at.first, at.second);
      }
      record();
      while (const auto line = viewer.line(500ms)) {
        for (const auto& answer : answers) {
          if (line->rfind(answer, 0) == 0) return line;
        }
      }
    }
    return std::nullopt;
  }

  // The first complete frame may show the desktop as it was a moment before the program's
  // line about it, so while `recording` every different screen is kept and the snapshot is
  // compared with each of them.
  void record() {
    if (!recording) return;
    int width = 0, height = 0;
    auto screen = person->screen(width, height);
    if (screens.empty() || screens.back() != screen) screens.push_back(std::move(screen));
  }

  // The next line starting with `prefix`, reading the screen between lines.
  std::optional<std::string> watchUntil(ProgramRun& viewer, const std::string& prefix) {
    for (int attempt = 0; attempt < 600; ++attempt) {
      record();
      const auto line = viewer.line(100ms);
      if (line && line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
      if (!line && viewer.exitStatus(0s)) return std::nullopt;
    }
    return std::nullopt;
  }

  // The smallest number of differing pixels between the snapshot and any screen seen.
  int closestScreen(const std::string& file) {
    const auto png = readPng(file);
    if (!png) return -1;
    Window rootReturn = 0, child = 0;
    int px = 0, py = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(person->display(), DefaultRootWindow(person->display()), &rootReturn, &child, &px,
                  &py, &wx, &wy, &mask);
    // The agent's own windows change as the session starts (the question becomes the sharing
    // step, the sharing bar appears), and the agent may capture them in the middle of a
    // repaint, between two of the screens read here; the rest must match exactly.
    std::vector<Person::Box> skipped;
    for (const auto& [window, box] : person->windows()) {
      if (box.y < 60 && box.height < 80 && box.width < 900 && box.x > 0) skipped.push_back(box);
    }
    if (const auto window = person->windowTitled("Quillmarch Agent")) skipped.push_back(*window);
    // Sharing minimises the window, so where it stood when Allow was pressed counts as well.
    if (pressedWindow) skipped.push_back(*pressedWindow);
    int best = -1;
    for (const auto& screen : screens) {
      Person::Box where;
      const int count = differences(*png, screen, 1280, {px, py}, skipped, where);
      if (count >= 0 && (best < 0 || count < best)) {
        best = count;
        differingBox = where;
      }
    }
    return best;
  }

  // The viewer's invite and the agent program started with its link; empty when either failed.
  std::unique_ptr<Process> startAgent(ProgramRun& viewer) {
    const auto code = viewer.lineStarting("code: ", 20s);
    const auto link = viewer.lineStarting("link: ", 5s);
    EXPECT_TRUE(code && link) << viewer.errors();
    if (!code || !link) return nullptr;
    EXPECT_EQ(code->size(), 11u) << *code;
    auto agent = std::make_unique<Process>(std::vector<std::string>{QUILLMARCH_AGENT, *link});
    const auto check = viewer.lineStarting("security check: ", 60s);
    EXPECT_TRUE(check && !check->empty()) << viewer.errors();
    return check ? std::move(agent) : nullptr;
  }
};

TEST_F(ViewerProgram, AnAllowedInviteGivesASnapshotOfTheDesktopAndABridgeForAViewer) {
  const std::string file = (dir / "desktop.png").string();
  {
    ProgramRun viewer({QUILLMARCH_VIEWER, "invite", "--snapshot", file}, errorFile("snapshot"));
    const auto agent = startAgent(viewer);
    ASSERT_TRUE(agent);
    recording = true;
    ASSERT_EQ(press(viewer, true, {"allowed", "declined"}), "allowed") << viewer.errors();
    const auto saved = watchUntil(viewer, "snapshot: ");
    ASSERT_EQ(saved, file + " (1280x800)") << viewer.errors();
    EXPECT_EQ(closestScreen(file), 0)
        << "pixels differ from every screen seen, within " << differingBox.x << ","
        << differingBox.y << " " << differingBox.width << "x" << differingBox.height;
    const auto figures = viewer.lineStarting("session: ", 10s);
    ASSERT_TRUE(figures);
    EXPECT_NE(figures->find(" frames, "), std::string::npos) << *figures;
    EXPECT_NE(figures->find(" bytes, first complete frame after "), std::string::npos) << *figures;
    EXPECT_EQ(viewer.lineStarting("session ended: ", 10s), "snapshot taken");
    EXPECT_EQ(viewer.exitStatus(20s), 0) << viewer.errors();
  }

  // The same person's desktop through the bridge, with libvncclient as the helper's viewer.
  ProgramRun viewer({QUILLMARCH_VIEWER, "invite"}, errorFile("bridge"));
  const auto agent = startAgent(viewer);
  ASSERT_TRUE(agent);
  ASSERT_EQ(press(viewer, true, {"allowed", "declined"}), "allowed") << viewer.errors();
  const auto address = viewer.lineStarting("bridge: 127.0.0.1:", 10s);
  ASSERT_TRUE(address);
  {
    VncClient vnc(std::stoi(*address), "zlib", true, 8, 4);
    ASSERT_TRUE(vnc.connected());
    ASSERT_TRUE(vnc.pumpUntil([&] { return vnc.size() == FrameSize{1280, 800}; }));
    int width = 0, height = 0, differing = -1;
    EXPECT_TRUE(vnc.pumpUntil([&] {
      Window r = 0, c = 0;
      int px = 0, py = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(person->display(), DefaultRootWindow(person->display()), &r, &c, &px, &py, &wx,
                    &wy, &mask);
      const auto want = vnc.expected(person->screen(width, height));
      differing = mismatches(vnc.framebuffer(), want, width, px, py);
      return differing == 0;
    })) << differing
        << " pixels differ";
  }
  // The viewer went away: the session ends, with the bytes it carried.
  const auto figures = viewer.lineStarting("session: ", 20s);
  ASSERT_TRUE(figures);
  EXPECT_GT(std::stoull(*figures), 1280u * 800u / 100) << *figures;
  EXPECT_EQ(viewer.lineStarting("session ended: ", 10s), "the viewer disconnected");
  EXPECT_EQ(viewer.exitStatus(20s), 0);
}

TEST_F(ViewerProgram, ADeclineAndTheServicesRefusalsAreReportedWithTheirSentences) {
  {
    ProgramRun viewer({QUILLMARCH_VIEWER, "invite"}, errorFile("decline"));
    const auto agent = startAgent(viewer);
    ASSERT_TRUE(agent);
    EXPECT_EQ(press(viewer, false, {"allowed", "declined"}),
              "declined: They declined. Nothing was shared.");
    EXPECT_EQ(viewer.exitStatus(20s), 1);
  }
  // A token the service does not know.
  std::ofstream(dir / "token") << "not-a-token\n";
  const auto wrongToken = runProgram(
      {QUILLMARCH_VIEWER, "invite", "--token-file", (dir / "token").string()}, errorFile("token"));
  EXPECT_EQ(wrongToken.errors, "Sign in again: this device isn't signed in.\n");
  EXPECT_EQ(wrongToken.status, 1);
  EXPECT_TRUE(wrongToken.lines.empty());

  // A service that makes the invite but no longer knows it when the viewer joins, as after it
  // expired: a loopback stand-in answers the two requests.
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  std::thread service([&] {
    for (int request = 0; request < 2; ++request) {
      asio::ip::tcp::socket socket(io);
      acceptor.accept(socket);
      asio::streambuf head;
      boost::system::error_code error;
      asio::read_until(socket, head, "\r\n\r\n", error);
      const std::string body =
          request == 0 ? R"({"id":"abcdefghij","code":"123456789","link":"http://127.0.0.1/s/)"
                         R"(abcdefghij","viewerKey":"k","expiresIn":600})"
                       : "";
      const std::string answer =
          std::string(request == 0 ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      asio::write(socket, asio::buffer(answer), error);
    }
  });
  const auto expired = runProgram(
      {QUILLMARCH_VIEWER, "invite", "--site", "http://127.0.0.1:" + std::to_string(port)},
      errorFile("expired"));
  service.join();
  EXPECT_EQ(expired.errors,
            "This invite isn't valid any more (it expired, or was used). Make a new one.\n");
  EXPECT_EQ(expired.status, 1);
}

TEST_F(ViewerProgram, InstallConnectWithTheSavedComputerAndRemoveItFromAfar) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "skipped: the installer and the daemon run as root, and so must this test";
  }
  // The system under a temporary root: recording systemctl and pkill, a console user, and a
  // pkexec that asks nothing and runs its command with the root moved there.
  const fs::path root = dir / "root", commands = dir / "commands";
  for (const char* tool : {"systemctl", "pkill"}) {
    writeScript(root / "usr/bin" / tool, "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> '" +
                                             commands.string() + "'\n");
  }
  fs::create_directories(root / "run/systemd/seats");
  fs::create_directories(root / "run/systemd/sessions");
  std::ofstream(root / "run/systemd/seats/seat0") << "ACTIVE=4\nACTIVE_UID=1000\n";
  std::ofstream(root / "run/systemd/sessions/4") << "UID=1000\nCLASS=user\n";
  writeScript(dir / "bin/pkexec", "#!/bin/sh\nexec env " +
                                      std::string(MacInstaller::kRootVariable) + "='" +
                                      root.string() + "' \"$@\"\n");
  fs::create_directories(dir / "tmp");
  ScopedEnvironment path = ScopedEnvironment::pathFirst(dir / "bin");
  ScopedEnvironment tmp("TMPDIR", (dir / "tmp").string());

  // The install offer, the password from standard input.
  std::string id;
  {
    ProgramRun viewer(
        {QUILLMARCH_VIEWER, "invite", "--install", "--password-stdin", "--save-as", "Desk"},
        errorFile("install"));
    viewer.write(std::string(kPassword) + "\n");
    viewer.closeInput();
    const auto agent = startAgent(viewer);
    ASSERT_TRUE(agent);
    const auto answer = press(viewer, true, {"installed: ", "declined: "});
    ASSERT_TRUE(answer && answer->rfind("installed: Desk (", 0) == 0) << viewer.errors();
    id = answer->substr(std::string("installed: Desk (").size(), 32);
    EXPECT_EQ(viewer.exitStatus(20s), 0);
  }
  EXPECT_EQ(InstalledAgentFiles(root).installedComputerId(), id);
  const fs::path saved = dir / "home/config/quillmarch/computers.json";
  struct stat info {};
  ASSERT_EQ(::stat(saved.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(readFile(saved).find(id), std::string::npos);
  EXPECT_EQ(readFile(saved).find(kPassword), std::string::npos);

  // The interactive application installs for the built-in site; this installation is to use
  // the test's relay, as a deployment's own build would.
  const fs::path configPath = InstalledAgentFiles(root).resolve(InstalledAgentFiles::configPath);
  InstalledAgentConfig config = InstalledAgentConfig::decode(readFile(configPath));
  config.site = site;
  std::ofstream(configPath) << config.encoded();

  // The installed services, started here since the recording systemctl starts nothing. The
  // screen helper runs as this test's user, so no other user may be on the console.
  fs::remove_all(root / "run/systemd");
  fs::create_directories(root / "run");
  ScopedEnvironment rootSetting(MacInstaller::kRootVariable, root.string());
  const std::string installed = (root / "opt/quillmarch-agent/quillmarch-agent").string();
  Process daemon({installed, "--daemon"});
  Process helper({installed, "--screen"});
  ASSERT_GT(daemon.pid, 0);
  ASSERT_GT(helper.pid, 0);
  // Until the daemon is at the relay and the helper has said hello, the computer is offline
  // or its screen unavailable; the gate's answer comes after.
  Finished wrong;
  for (int attempt = 0; attempt < 60; ++attempt) {
    wrong = runProgram({QUILLMARCH_VIEWER, "connect", "Desk", "--password-stdin"},
                       errorFile("wrong"), "not the password\n");
    if (wrong.errors.find("password") != std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(wrong.errors, "Wrong password for this computer.\n")
      << readFile(root / "var/log/quillmarch-agent.log");
  EXPECT_EQ(wrong.status, 1);

  const std::string file = (dir / "installed.png").string();
  {
    ProgramRun viewer(
        {QUILLMARCH_VIEWER, "connect", "Desk", "--password-stdin", "--snapshot", file},
        errorFile("connect"));
    viewer.write(std::string(kPassword) + "\n");
    viewer.closeInput();
    recording = true;
    screens.clear();
    EXPECT_EQ(watchUntil(viewer, "connected to "), "Desk (" + id + ")") << viewer.errors();
    const auto shot = watchUntil(viewer, "snapshot: ");
    ASSERT_EQ(shot, file + " (1280x800)") << viewer.errors();
    EXPECT_EQ(closestScreen(file), 0)
        << "pixels differ from every screen seen, within " << differingBox.x << ","
        << differingBox.y << " " << differingBox.width << "x" << differingBox.height;
    EXPECT_EQ(viewer.exitStatus(20s), 0);
  }

  const auto removal = runProgram({QUILLMARCH_VIEWER, "uninstall", id, "--password-stdin"},
                                  errorFile("uninstall"), std::string(kPassword) + "\n");
  EXPECT_EQ(removal.lines, std::vector<std::string>{"removed: Desk (" + id + ")"})
      << removal.errors;
  EXPECT_EQ(removal.status, 0);
  std::optional<int> daemonStatus;
  for (int i = 0; i < 400 && !daemonStatus; ++i) {
    int status = 0;
    if (::waitpid(daemon.pid, &status, WNOHANG) == daemon.pid) daemonStatus = WEXITSTATUS(status);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(daemonStatus, 0);
  if (daemonStatus) daemon.pid = -1;
  EXPECT_FALSE(fs::exists(configPath));
  EXPECT_FALSE(fs::exists(root / "opt/quillmarch-agent"));
  EXPECT_NE(readFile(commands).find("systemctl stop net.quillmarch.agent.service"),
            std::string::npos)
      << readFile(commands);
  EXPECT_EQ(readFile(saved).find(id), std::string::npos);
}

}  // namespace
