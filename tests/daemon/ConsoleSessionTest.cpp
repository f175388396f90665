// Whether a screen helper's login session is the one in front of the screen, from logind's state
// files in a folder of the test's own: the helper's own answer (ConsoleSession) and the daemon's
// finding (loginSession) for the same process, over the kinds of session a seat shows.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/ConsoleSession.hpp"
#include "platform/linux/LoginSession.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kPerson = 1000;
// The display manager's own user, under which its login window runs (Debian-gdm).
constexpr std::uint32_t kLoginWindowUser = 108;

class ConsoleSessionTest : public ::testing::Test {
 protected:
  fs::path runtime = fs::path(::testing::TempDir()) / ("qm-console-" + std::to_string(::getpid()));

  void SetUp() override {
    fs::remove_all(runtime);
    for (const char* folder : {"seats", "sessions", "users"})
      fs::create_directories(runtime / folder);
  }
  void TearDown() override { fs::remove_all(runtime); }

  void write(const std::string& file, const std::string& text) {
    std::ofstream(runtime / file) << text;
  }

  // The control groups of a screen helper in the session's own scope, and of one started by
  // the user's service manager (as installed).
  static std::string inScope(std::uint32_t uid, const std::string& session) {
    return "0::/user.slice/user-" + std::to_string(uid) + ".slice/session-" + session + ".scope\n";
  }
  static std::string asUnit(std::uint32_t uid) {
    const std::string id = std::to_string(uid);
    return "0::/user.slice/user-" + id + ".slice/user@" + id +
           ".service/app.slice/net.quillmarch.agent.screen.service\n";
  }
};

TEST_F(ConsoleSessionTest, GraphicalSessionsOfEveryKindOnTheSeatCountAndNothingElse) {
  const struct Case {
    const char* what;
    std::uint32_t uid;
    // The session's own record, as logind writes it.
    const char* record;
    // Whether the seat shows it; otherwise another user's session is the active one.
    bool active;
    bool onConsole;
  } cases[] = {
      {"a person's X11 session", kPerson, "SEAT=seat0\nTYPE=x11\nCLASS=user\n", true, true},
      {"a person's Wayland session", kPerson, "SEAT=seat0\nTYPE=wayland\nCLASS=user\n", true, true},
      {"the login window on Wayland", kLoginWindowUser, "SEAT=seat0\nTYPE=wayland\nCLASS=greeter\n",
       true, true},
      {"the login window on X11", kLoginWindowUser, "SEAT=seat0\nTYPE=x11\nCLASS=greeter\n", true,
       true},
      // startx from a text login: logind knows the session as the console's, of type tty.
      {"a text console", kPerson, "SEAT=seat0\nTYPE=tty\nCLASS=user\n", true, true},
      {"a Wayland session switched away from", kPerson, "SEAT=seat0\nTYPE=wayland\nCLASS=user\n",
       false, false},
      {"the login window behind a person's session", kLoginWindowUser,
       "SEAT=seat0\nTYPE=wayland\nCLASS=greeter\n", false, false},
      {"a Wayland session on no seat", kPerson, "TYPE=wayland\nCLASS=user\n", true, false},
      {"a Wayland session on another seat", kPerson, "SEAT=seat1\nTYPE=wayland\nCLASS=user\n", true,
       false},
      {"a background session", kPerson, "SEAT=seat0\nTYPE=wayland\nCLASS=background\n", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string uid = std::to_string(c.uid);
    write("sessions/c4", "UID=" + uid + "\n" + c.record);
    write("users/" + uid, "NAME=someone\nDISPLAY=c4\n");
    write("sessions/9", "UID=2000\nSEAT=seat0\nTYPE=x11\nCLASS=user\n");
    write("seats/seat0", c.active ? "ACTIVE=c4\nACTIVE_UID=" + uid + "\n"
                                  : std::string("ACTIVE=9\nACTIVE_UID=2000\n"));
    for (const std::string& groups : {inScope(c.uid, "c4"), asUnit(c.uid)}) {
      SCOPED_TRACE(groups);
      EXPECT_EQ(ConsoleSession::onConsole(runtime, groups, c.uid), c.onConsole);
      // The daemon finds the same session for that process, and says the same about it.
      const auto session = loginSession::ofProcess(groups, c.uid, runtime);
      ASSERT_EQ(session, "c4");
      EXPECT_EQ(loginSession::isOnConsole(runtime, *session, c.uid), c.onConsole);
    }
    EXPECT_EQ(loginSession::isLoginWindow(runtime, "c4"), c.uid == kLoginWindowUser);
    fs::remove(runtime / "users" / uid);
  }
}

TEST_F(ConsoleSessionTest, TheLoginWindowIsItsOwnUsersOnly) {
  write("sessions/c1",
        "UID=" + std::to_string(kLoginWindowUser) + "\nSEAT=seat0\nTYPE=wayland\nCLASS=greeter\n");
  write("users/" + std::to_string(kLoginWindowUser), "DISPLAY=c1\n");
  write("seats/seat0", "ACTIVE=c1\nACTIVE_UID=" + std::to_string(kLoginWindowUser) + "\n");
  EXPECT_EQ(ConsoleSession::onConsole(runtime, asUnit(kLoginWindowUser), kLoginWindowUser), true);
  // Another user's process, inside the window's session or not, is in no session of its own
  // that the seat shows.
  EXPECT_EQ(ConsoleSession::onConsole(runtime, inScope(kLoginWindowUser, "c1"), kPerson),
            std::nullopt);
  EXPECT_FALSE(loginSession::isOnConsole(runtime, "c1", kPerson));
  // A process outside any login, as when logind is not there at all: no answer, so the
  // helper asks who owns the console instead.
  EXPECT_EQ(ConsoleSession::onConsole(runtime, "0::/system.slice/cron.service\n", kPerson),
            std::nullopt);
}

TEST_F(ConsoleSessionTest, ThisProcessIsFoundThroughItsControlGroups) {
  const std::uint32_t uid = ::getuid();
  const fs::path proc = runtime / "proc";
  fs::create_directories(proc / std::to_string(::getpid()));
  std::ofstream(proc / std::to_string(::getpid()) / "cgroup") << asUnit(uid);
  write("users/" + std::to_string(uid), "DISPLAY=c2\n");
  write("sessions/c2", "UID=" + std::to_string(uid) + "\nSEAT=seat0\nTYPE=wayland\nCLASS=user\n");
  write("seats/seat0", "ACTIVE=c2\nACTIVE_UID=" + std::to_string(uid) + "\n");
  EXPECT_EQ(ConsoleSession::onConsole(runtime, proc), true);
  write("seats/seat0", "ACTIVE=c3\nACTIVE_UID=" + std::to_string(uid) + "\n");
  EXPECT_EQ(ConsoleSession::onConsole(runtime, proc), false);
}

}  // namespace
