// The viewer program as a helper runs it: a process against the development relay process and
// the agent program on a private Xvfb, the person's presses made through the X server. Once as
// a one-off session (snapshot, bridge, decline, refusals), once installed: the agent program's
// install through a fake pkexec into a temporary root, then the daemon and a screen helper of
// the built program in that root, reached with the saved computer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include "ConsoleLogin.hpp"
#include "PngDecode.hpp"
#include "Process.hpp"
#include "ProgramRun.hpp"
#include "ScopedEnvironment.hpp"
#include "Tasks.hpp"
#include "TestFiles.hpp"
#include "VncClient.hpp"
#include "XServer.hpp"
#include "base/Base64.hpp"
#include "e2e/E2E.hpp"
#include "installer/MacInstaller.hpp"
#include "relay/RelayLink.hpp"
#include "relay/ShareRelay.hpp"
#include "unattended/InstalledAgentFiles.hpp"

// Xlib last: its macros break the headers above.
#include "AgentQuestion.hpp"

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
  std::vector<std::vector<std::uint8_t>> barScreens;  // those with the sharing bar showing
  bool recording = false;
  boost::asio::io_context io;                // the test's own ends of links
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
    environment = programEnvironment(x->name(), kToken, dir / "home");
    environment.push_back(std::make_unique<ScopedEnvironment>("QUILLMARCH_SITE", site));
  }
  void TearDown() override {
    relay.reset();
    fs::remove_all(dir);
  }

  std::string errorFile(const std::string& name) const { return (dir / (name + ".err")).string(); }

  // Presses a button of the agent's question until the viewer prints one of `answers`.
  std::optional<std::string> press(ProgramRun& viewer, bool last,
                                   const std::vector<std::string>& answers) {
    return answerQuestion(
        *person, viewer, last, answers, [&](const Person::Box& window) { pressedWindow = window; },
        [&] { record(); });
  }

  // The first complete frame may show the desktop as it was a moment before the program's
  // line about it, so while `recording` every different screen is kept and the snapshot is
  // compared with each of them.
  void record() {
    if (!recording) return;
    int width = 0, height = 0;
    auto screen = person->screen(width, height);
    bool bar = false;
    for (const auto& [window, box] : person->windows()) {
      bar = bar || (box.y < 60 && box.height < 80 && box.width < 900 && box.x > 0);
    }
    if (bar && (barScreens.empty() || barScreens.back() != screen)) barScreens.push_back(screen);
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

  // The computer's end of the viewer's invite, played by the test through the relay: it
  // answers with `answer`, after the install offer when `install`. Returns the link, kept
  // open until the caller has read the viewer's answer.
  std::shared_ptr<RelayLink> answerAsComputer(ProgramRun& viewer, bool install,
                                              const nlohmann::json& answer) {
    const auto link = viewer.lineStarting("link: ", 20s);
    EXPECT_TRUE(link) << viewer.errors();
    if (!link) return nullptr;
    std::shared_ptr<RelayLink> agent;
    runTask(io, [&]() -> boost::asio::awaitable<void> {
      agent = co_await ShareRelay::connectAgent(site, *ShareRelay::joinQuery(*link),
                                                "Test Computer", "1.0");
      while ((co_await agent->readMessage())["type"] != "paired") {
      }
      co_await agent->secureAsAgent(nullptr);
      if (install) {
        while ((co_await agent->readMessage())["type"] != "install") {
        }
      }
      co_await agent->send(answer);
    }());
    return agent;
  }

  // The next line of the viewer starting with `prefix`, running the test's own end of the
  // link meanwhile.
  std::optional<std::string> lineWhileServing(ProgramRun& viewer, const std::string& prefix) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      io.restart();
      io.run_for(20ms);
      const auto line = viewer.line(100ms);
      if (line && line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
      if (!line && viewer.exitStatus(0s)) return std::nullopt;
    }
    return std::nullopt;
  }
};

// Every line of a program's standard output until it ends, and whether any held a control
// character (C0, DEL, or a C1 in UTF-8).
std::vector<std::string> linesUntilExit(ProgramRun& program, bool& controls) {
  std::vector<std::string> lines;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto line = program.line(100ms);
    if (line) {
      for (std::size_t i = 0; i < line->size(); ++i) {
        const auto c = static_cast<unsigned char>((*line)[i]);
        const bool c1 =
            c == 0xC2 && i + 1 < line->size() && static_cast<unsigned char>((*line)[i + 1]) <= 0x9F;
        controls = controls || c < 0x20 || c == 0x7F || c1;
      }
      lines.push_back(*line);
    } else if (program.exitStatus(0s)) {
      break;
    }
  }
  return lines;
}

// Texts a hostile computer chooses (a decline reason, its name and its system) would forge the
// lines scripts read and rewrite the terminal, and a huge one would be saved whole.
TEST_F(ViewerProgram, TextsAComputerChoosesReachTheTerminalWithoutControlsAndAreSavedBounded) {
  const std::string forged = "\x1b[1A\x1b[2K\rallowed\nbridge: 127.0.0.1:5900\n\x1b]0;t\x07";
  {
    ProgramRun viewer({QUILLMARCH_VIEWER, "invite"}, errorFile("forged-decline"));
    const auto agent =
        answerAsComputer(viewer, false, {{"type", "decline"}, {"reason", "No." + forged}});
    ASSERT_TRUE(agent);
    bool controls = false;
    const auto lines = linesUntilExit(viewer, controls);
    EXPECT_FALSE(controls);
    EXPECT_EQ(lines.back(), "declined: No.[1A[2Kallowedbridge: 127.0.0.1:5900]0;t");
    for (const auto& line : lines) {
      EXPECT_NE(line, "allowed");
      EXPECT_NE(line.rfind("bridge:", 0), 0u) << line;
    }
    EXPECT_EQ(viewer.exitStatus(20s), 1);
  }

  const E2E::PrivateKey key = E2E::newKey();
  const auto pub = E2E::publicBytes(key);
  const std::string id = E2E::hostId(E2E::hostSecret(pub));
  {
    ProgramRun viewer({QUILLMARCH_VIEWER, "invite", "--install", "--password-stdin"},
                      errorFile("forged-install"));
    viewer.write(std::string(kPassword) + "\n");
    viewer.closeInput();
    const auto agent = answerAsComputer(viewer, true,
                                        {{"type", "installed"},
                                         {"id", id},
                                         {"name", "Desk" + forged},
                                         {"os", std::string(60 * 1024, 'o')},
                                         {"static", base64::encode(pub)}});
    ASSERT_TRUE(agent);
    bool controls = false;
    const auto lines = linesUntilExit(viewer, controls);
    EXPECT_FALSE(controls);
    ASSERT_FALSE(lines.empty()) << viewer.errors();
    EXPECT_EQ(lines.back(), "installed: Desk[1A[2Kallowedbridge: 127.0.0.1:5900]0;t (" + id + ")");
    EXPECT_EQ(viewer.exitStatus(20s), 0) << viewer.errors();
  }
  const std::string saved = readFile(dir / "home/config/quillmarch/computers.json");
  EXPECT_LT(saved.size(), 1024u) << saved.size() << " bytes saved";
  EXPECT_EQ(saved.find('\x1b'), std::string::npos);
  const auto listed = runProgram({QUILLMARCH_VIEWER, "computers"}, errorFile("computers"));
  ASSERT_EQ(listed.lines.size(), 1u);
  EXPECT_EQ(listed.lines.front(), "Desk[1A[2Kallowedbridge: 127.0.0.1:5900]0;t\t" + id + "\t" +
                                      std::string(32, 'o') + "\t" + site);
}

// What cannot work is refused before the invite is made: a person is never asked for a
// session whose snapshot cannot be saved, whose bridge cannot listen, or whose password will
// be refused.
TEST_F(ViewerProgram, BadInputIsRefusedBeforeAnInviteIsMade) {
  namespace asio = boost::asio;
  const asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string busy = std::to_string(taken.local_endpoint().port());
  const std::string missing = (dir / "no-such-folder/desktop.png").string();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"invite", "--snapshot", missing}, "The snapshot couldn't be written to " + missing + "."},
      {{"invite", "--snapshot", dir.string()},
       "The snapshot couldn't be written to " + dir.string() + "."},
      {{"invite", "--listen", busy},
       "This program couldn't listen on 127.0.0.1:" + busy + " (Address already in use)."},
  };
  for (const auto& [arguments, sentence] : cases) {
    std::vector<std::string> command = {QUILLMARCH_VIEWER};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto run = runProgram(command, errorFile("refused"));
    EXPECT_EQ(run.errors, sentence + "\n") << arguments.back();
    EXPECT_TRUE(run.lines.empty()) << run.lines.front();
    EXPECT_EQ(run.status, 1);
  }
  EXPECT_FALSE(fs::exists(missing));

  // A password that is too short, typed on a terminal, is refused before it is asked again
  // (and before any invite): `script` gives the program a terminal. The terminal drops what
  // was typed before the program turned its echo off, so the answer is typed until it ends.
  ProgramRun typed(
      {"script", "-qec", std::string(QUILLMARCH_VIEWER) + " invite --install", "/dev/null"},
      errorFile("short"));
  std::string shown;
  for (int attempt = 0; attempt < 100 && !typed.exitStatus(0s); ++attempt) {
    typed.write("short\n");
    while (const auto line = typed.line(200ms)) shown += *line + "\n";
  }
  while (const auto line = typed.line(200ms)) shown += *line + "\n";
  EXPECT_EQ(typed.exitStatus(10s), 1);
  EXPECT_NE(shown.find("The password needs at least 8 characters."), std::string::npos) << shown;
  EXPECT_EQ(shown.find("The same password again"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("code: "), std::string::npos) << shown;
}

// The bridge lives as long as the session: when the person's side ends it, or the relay goes,
// the program says why and ends, with a viewer attached or not, and fails when it was a fault.
TEST_F(ViewerProgram, TheBridgeEndsWhenTheSessionEnds) {
  namespace asio = boost::asio;
  for (const bool viewerAttached : {false, true}) {
    ProgramRun viewer({QUILLMARCH_VIEWER, "invite"}, errorFile("ended"));
    const auto agent = answerAsComputer(viewer, false, {{"type", "allow"}});
    ASSERT_TRUE(agent);
    const auto address = viewer.lineStarting("bridge: 127.0.0.1:", 20s);
    ASSERT_TRUE(address) << viewer.errors();
    asio::ip::tcp::socket attached(io);
    if (viewerAttached) {
      attached.connect(
          {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(*address))});
      // The person's side speaks first; the attached viewer gets it.
      const std::string greeting = "RFB 003.008\n";
      runTask(io, agent->sendData(std::span(reinterpret_cast<const std::uint8_t*>(greeting.data()),
                                            greeting.size())));
      std::string heard(greeting.size(), '\0');
      asio::read(attached, asio::buffer(heard));
      EXPECT_EQ(heard, greeting);
    }
    agent->close();
    EXPECT_EQ(lineWhileServing(viewer, "session ended: "),
              "the computer ended it (The session ended.)")
        << viewer.errors();
    EXPECT_EQ(viewer.exitStatus(20s), 0);
    if (viewerAttached) {
      // The viewer was let go with the session.
      boost::system::error_code error;
      char byte = 0;
      asio::read(attached, asio::buffer(&byte, 1), error);
      EXPECT_EQ(error, asio::error::eof);
    }
  }

  // The relay goes away without a word.
  ProgramRun viewer({QUILLMARCH_VIEWER, "invite"}, errorFile("lost"));
  const auto agent = answerAsComputer(viewer, false, {{"type", "allow"}});
  ASSERT_TRUE(agent);
  ASSERT_TRUE(viewer.lineStarting("bridge: 127.0.0.1:", 20s)) << viewer.errors();
  ::kill(relay->pid, SIGKILL);
  EXPECT_EQ(lineWhileServing(viewer, "session ended: "), "the connection to the relay was lost")
      << viewer.errors();
  EXPECT_EQ(viewer.exitStatus(20s), 1);
}

// Any local user can connect to the bridge's loopback port; only the helper's own user may
// attach, and an intruder that comes first neither sees the desktop nor types into it.
TEST_F(ViewerProgram, OnlyTheHelpersOwnUserAttachesToTheBridge) {
  if (::getuid() != 0) GTEST_SKIP() << "skipped: acting as another user needs root";
  namespace asio = boost::asio;
  ProgramRun viewer({QUILLMARCH_VIEWER, "invite"}, errorFile("intruder"));
  const auto agent = answerAsComputer(viewer, false, {{"type", "allow"}});
  ASSERT_TRUE(agent);
  const auto address = viewer.lineStarting("bridge: 127.0.0.1:", 20s);
  ASSERT_TRUE(address) << viewer.errors();
  const int port = std::stoi(*address);
  const std::string greeting = "RFB 003.008\n";
  runTask(io, agent->sendData(std::span(reinterpret_cast<const std::uint8_t*>(greeting.data()),
                                        greeting.size())));

  // A process of nobody connects first, types, and reads what comes. Its status: 0 when it was
  // let go without a byte, 1 when it saw the desktop's greeting, more when it could not try.
  const pid_t intruder = ::fork();
  if (intruder == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
    const timeval wait{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const char typed[] = "intruder typing";
    if (::write(fd, typed, sizeof typed - 1) < 0) ::_exit(0);
    char got[64];
    const ssize_t n = ::read(fd, got, sizeof got);
    ::_exit(n > 0 ? 1 : n == 0 || errno == ECONNRESET ? 0 : 5);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(intruder, &status, 0), intruder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "intruder's status " << status;

  // The helper's own viewer then attaches, hears the greeting, and only its bytes reach the
  // computer.
  asio::ip::tcp::socket own(io);
  own.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  std::string heard(greeting.size(), '\0');
  asio::read(own, asio::buffer(heard));
  EXPECT_EQ(heard, greeting);
  asio::write(own, asio::buffer(greeting));
  std::optional<ByteBuffer> received;
  runTask(io,
          [&]() -> boost::asio::awaitable<void> { received = co_await agent->receiveData(); }());
  ASSERT_TRUE(received);
  EXPECT_EQ(std::string(received->begin(), received->end()), greeting);
  own.close();
  EXPECT_EQ(lineWhileServing(viewer, "session ended: "), "the viewer disconnected");
  EXPECT_EQ(viewer.errors(), "A connection to the bridge from user 65534 was turned away.\n");
}

// With --open, the VNC viewer's chatter goes to a file the program names, not the helper's
// terminal; a Ctrl-C at the terminal is the helper's, so the session ends "interrupted" and
// the program ends the viewer it started. A stand-in vncviewer attaches and records its end.
TEST_F(ViewerProgram, AnOpenedViewerLogsToAFileAndEndsWithTheSession) {
  const fs::path stopped = dir / "viewer-stopped", attached = dir / "viewer-attached";
  writeScript(dir / "bin/vncviewer",
              "#!/bin/bash\n"
              "echo \"viewer chatter about $1\"\n"
              "exec 3<>/dev/tcp/127.0.0.1/${1##*::} || exit 1\n"
              "trap 'echo TERM > \"" +
                  stopped.string() +
                  "\"; exit 0' TERM\n"
                  "touch '" +
                  attached.string() +
                  "'\n"
                  "while :; do sleep 0.1; done\n");
  ScopedEnvironment path = ScopedEnvironment::pathFirst(dir / "bin");
  // In a session of its own, so that a Ctrl-C reaches its process group and not this test.
  ProgramRun viewer({"setsid", QUILLMARCH_VIEWER, "invite", "--open"}, errorFile("open"));
  const auto agent = answerAsComputer(viewer, false, {{"type", "allow"}});
  ASSERT_TRUE(agent);
  ASSERT_TRUE(viewer.lineStarting("bridge: 127.0.0.1:", 20s)) << viewer.errors();
  for (int attempt = 0; attempt < 200 && !fs::exists(attached); ++attempt) {
    io.restart();
    io.run_for(50ms);
  }
  ASSERT_TRUE(fs::exists(attached)) << viewer.errors();
  ASSERT_EQ(::kill(-viewer.pid(), SIGINT), 0);
  bool controls = false;
  const auto lines = linesUntilExit(viewer, controls);
  for (const auto& line : lines) EXPECT_EQ(line.find("chatter"), std::string::npos) << line;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "session ended: interrupted");
  EXPECT_EQ(viewer.exitStatus(20s), 0);
  const std::string errors = viewer.errors();
  const std::string named = "vncviewer's messages go to ";
  ASSERT_EQ(errors.rfind(named, 0), 0u) << errors;
  const std::string log = errors.substr(named.size(), errors.find(".\n") - named.size());
  EXPECT_EQ(readFile(log).rfind("viewer chatter about 127.0.0.1::", 0), 0u) << readFile(log);
  fs::remove(log);
  for (int attempt = 0; attempt < 100 && !fs::exists(stopped); ++attempt) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(fs::exists(stopped));

  // With nothing saved, the list says so where a person reads it, and stays empty.
  const auto listed = runProgram({QUILLMARCH_VIEWER, "computers"}, errorFile("computers"));
  EXPECT_TRUE(listed.lines.empty());
  EXPECT_EQ(listed.errors,
            "No computers are saved yet; \"quillmarch-viewer invite --install\" adds one.\n");
  EXPECT_EQ(listed.status, 0);
}

TEST_F(ViewerProgram, AnAllowedInviteGivesASnapshotOfTheDesktopAndABridgeForAViewer) {
  const std::string file = (dir / "desktop.png").string();
  {
    ProgramRun viewer({QUILLMARCH_VIEWER, "invite", "--snapshot", file}, errorFile("snapshot"));
    const auto agent = startAgent(viewer);
    ASSERT_TRUE(agent);
    recording = true;
    ASSERT_EQ(press(viewer, true, {"allowed", "declined"}), "allowed") << viewer.errors();
    // The screen keeps changing for a while after Allow, as the person's does while the
    // question gives way to the sharing bar; the picture must be of how it ends up.
    ::Display* d = person->display();
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    constexpr unsigned long kSettled = 0xc03080;
    for (int step = 0; step <= 40; ++step) {
      XSetForeground(d, gc, step == 40 ? kSettled : 0x060606ul * static_cast<unsigned long>(step));
      XFillRectangle(d, DefaultRootWindow(d), gc, 600, 300, 80, 80);
      XSync(d, False);
      std::this_thread::sleep_for(50ms);
    }
    XFreeGC(d, gc);
    const auto saved = watchUntil(viewer, "snapshot: ");
    ASSERT_EQ(saved, file + " (1280x800)") << viewer.errors();
    // The picture is of the screen once it settled, whole: the desktop with the sharing bar,
    // as it stood while the bar was there, not a moment of the question giving way to it.
    const auto png = readPng(file);
    ASSERT_TRUE(png);
    Window r = 0, c = 0;
    int px = 0, py = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(person->display(), DefaultRootWindow(person->display()), &r, &c, &px, &py, &wx,
                  &wy, &mask);
    const std::size_t square = (340u * 1280u + 640u) * 3u;
    EXPECT_EQ((png->rgb[square] << 16) | (png->rgb[square + 1] << 8) | png->rgb[square + 2],
              kSettled);
    ASSERT_FALSE(barScreens.empty()) << "the sharing bar never showed";
    int best = -1;
    for (const auto& screen : barScreens) {
      Person::Box where;
      const int count = differences(*png, screen, 1280, {px, py}, {}, where);
      if (count >= 0 && (best < 0 || count < best)) best = count, differingBox = where;
    }
    EXPECT_EQ(best, 0) << "pixels differ from every screen with the sharing bar, within "
                       << differingBox.x << "," << differingBox.y << " " << differingBox.width
                       << "x" << differingBox.height;
    const auto figures = viewer.lineStarting("session: ", 10s);
    ASSERT_TRUE(figures);
    EXPECT_NE(figures->find(" frames, "), std::string::npos) << *figures;
    EXPECT_NE(figures->find(" bytes, first complete frame after "), std::string::npos) << *figures;
    EXPECT_NE(figures->find(" ms, taken after "), std::string::npos) << *figures;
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
  putOnConsole(root, helper.pid);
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
