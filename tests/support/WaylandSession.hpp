#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Headless Wayland desktops the tests start themselves: GNOME's compositor (Mutter, with
// PipeWire and WirePlumber for its screen casts) and sway (wlroots). Each one lives in its own
// runtime directory with its own session bus, so a test never reaches the machine's desktop,
// bus or processes, and everything a desktop started is stopped when it goes away.
//
//   MutterSession desktop;
//   WAYLAND_SESSION_OR_SKIP(desktop);
//   auto window = desktop.start({WL_TESTWINDOW});
//   auto ready = window->lineStartingWith("ready ");
//   auto inside = desktop.enter();  // this process now sees the desktop's environment

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

// How long a test desktop waits for any one step of its start, or for a program to stop after
// SIGTERM. A bound against hangs on a loaded machine, not a measure.
inline constexpr std::chrono::seconds kSessionBound{20};

// A program started on a test desktop: commands go to its standard input, its standard output
// is read line by line, its standard error goes to the test's. It is stopped (SIGTERM, SIGKILL
// after a bound) when this goes away.
class SessionChild {
 public:
  SessionChild(const std::vector<std::string>& args, const EnvironmentPairs& environment);
  ~SessionChild();
  SessionChild(const SessionChild&) = delete;
  SessionChild& operator=(const SessionChild&) = delete;

  // Whether the program could be started at all.
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes one line (a line feed is added); false once the program no longer reads.
  bool send(std::string_view line);
  // The next line of output, without its line feed; nothing at the end of the output or when
  // no line came within the bound.
  std::optional<std::string> line(std::chrono::milliseconds bound = kSessionBound);
  // The next line that starts with `prefix`, skipping others.
  std::optional<std::string> lineStartingWith(std::string_view prefix,
                                              std::chrono::milliseconds bound = kSessionBound);
  // Waits for the program to end by itself: its exit status (128 + the signal when a signal
  // ended it), or nothing when it still runs after the bound.
  std::optional<int> exitStatus(std::chrono::milliseconds bound = kSessionBound);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

class WaylandSession {
 public:
  virtual ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  // Why this desktop cannot run on this machine (a program is not installed): a reason to
  // skip. Empty when it could.
  const std::string& missing() const { return missing_; }
  // Why it did not start although it could, with the end of its programs' logs: a failure.
  const std::string& failure() const { return failure_; }
  bool ready() const { return missing_.empty() && failure_.empty(); }

  // The private runtime directory (XDG_RUNTIME_DIR), mode 0700.
  const std::string& runtimeDir() const { return runtimeDir_; }
  // The private session bus.
  const std::string& busAddress() const { return busAddress_; }
  // The private system bus, when one was asked for; empty otherwise.
  const std::string& systemBusAddress() const { return systemBusAddress_; }
  // The compositor's socket, a name inside runtimeDir() (WAYLAND_DISPLAY).
  const std::string& waylandDisplay() const { return waylandDisplay_; }
  // The X display of the compositor's Xwayland (":1"), where it runs one; empty otherwise.
  const std::string& x11Display() const { return x11Display_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // What a program on this desktop needs: XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
  // WAYLAND_DISPLAY, XDG_SESSION_TYPE, XDG_CURRENT_DESKTOP and, with a private system bus,
  // DBUS_SYSTEM_BUS_ADDRESS; with Xwayland, DISPLAY.
  EnvironmentPairs environment() const;

  // Starts a program on this desktop: the test's own environment without DISPLAY and the
  // other desktop variables, with environment() over it. The first argument is looked up on
  // PATH.
  std::unique_ptr<SessionChild> start(const std::vector<std::string>& args) const;

  // Puts environment() into this process (and takes DISPLAY out) until the returned object
  // goes away, for code under test that finds its desktop through the environment.
  class Entered {
   public:
    explicit Entered(const EnvironmentPairs& pairs);
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  };
  [[nodiscard]] std::unique_ptr<Entered> enter() const;

 protected:
  WaylandSession(int width, int height);

  struct Started {
    std::string name;
    pid_t pid = -1;
    std::string log;
  };

  // Each step returns false and sets failure_ (or missing_) when it fails.
  bool needPrograms(const std::vector<std::string>& programs);
  bool makeDirectories(uid_t owner, gid_t group);
  bool startBus(const std::string& path, bool system, std::string& address);
  // Starts a program in its own process group, its output into a log of its own.
  bool launch(const std::string& name, const std::vector<std::string>& args,
              const EnvironmentPairs& extra = {}, int out = -1);
  // Waits while every started program still runs until `done` holds.
  template <typename Done>
  bool waitFor(const std::string& what, Done done);
  bool waitForBusName(const std::string& name);
  bool waitForOutput();
  void fail(const std::string& what);
  EnvironmentPairs processEnvironment(const EnvironmentPairs& extra) const;
  void stopAll();

  std::string missing_;
  std::string failure_;
  std::string runtimeDir_;
  std::string homeDir_;
  std::string workDir_;
  std::string busAddress_;
  std::string systemBusAddress_;
  std::string waylandDisplay_;
  std::string x11Display_;
  std::string currentDesktop_;
  int width_;
  int height_;
  std::vector<Started> started_;
};

struct MutterOptions {
  int width = 1280;
  int height = 800;
  // A private system bus too (DBUS_SYSTEM_BUS_ADDRESS), which gnome-shell needs.
  bool systemBus = false;
  // gnome-shell (with its own remote-session indicator) in place of bare mutter; implies
  // systemBus.
  bool shell = false;
  // Xwayland for X clients, as a desktop session has it (DISPLAY then names it).
  bool xwayland = false;
};

// mutter --headless on a virtual monitor, with PipeWire and WirePlumber for its screen casts;
// ready once org.gnome.Mutter.RemoteDesktop is on the bus and the monitor is announced to
// Wayland clients.
class MutterSession : public WaylandSession {
 public:
  explicit MutterSession(const MutterOptions& options = {});
};

struct SwayOptions {
  int width = 1280;
  int height = 800;
  // The background colour, RRGGBB.
  std::string background = "204060";
};

// Headless sway with the pixman renderer. sway refuses to run as root, so a root test runs it
// as an unprivileged account (nobody) that owns its runtime directory and home; the test still
// connects as root. The session bus is the test's own (sway does not use one), so that a
// program on this desktop never reaches the machine's.
class SwaySession : public WaylandSession {
 public:
  explicit SwaySession(const SwayOptions& options = {});
};

// Skips the test when the desktop's programs are not installed and fails it when they are but
// the desktop did not start.
#define WAYLAND_SESSION_OR_SKIP(session)                                   \
  do {                                                                     \
    if (!(session).missing().empty()) GTEST_SKIP() << (session).missing(); \
    ASSERT_TRUE((session).failure().empty()) << (session).failure();       \
  } while (false)
