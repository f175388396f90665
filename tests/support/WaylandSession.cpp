/*
 * Builds private headless desktops out of child processes and runs test programs against them.
 * Each desktop constructor makes temporary directories, starts a session bus, then the compositor
 * and what it needs, and returns at the first step that fails, with the reason left in failure_ or
 * missing_. The order matters because every launch takes its environment from the addresses and
 * display names stored so far. Launched programs are listed in started_, which is watched for
 * early deaths during waits and emptied from the back on shutdown. SessionChild runs a program
 * over pipes, while Entered changes the test process's own environment for a while.
 */
#include "WaylandSession.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// After SIGTERM a program gets this long before SIGKILL (mutter sometimes ignores SIGTERM).
constexpr std::chrono::seconds kStopBound{5};

// Variables that say which desktop, bus or display a program is on: a test's own values never
// reach a program on a test desktop.
const char* const kDesktopVariables[] = {"DISPLAY",
                                         "XAUTHORITY",
                                         "WAYLAND_DISPLAY",
                                         "WAYLAND_SOCKET",
                                         "XDG_RUNTIME_DIR",
                                         "XDG_SESSION_TYPE",
                                         "XDG_CURRENT_DESKTOP",
                                         "XDG_SESSION_DESKTOP",
                                         "XDG_SESSION_ID",
                                         "DBUS_SESSION_BUS_ADDRESS",
                                         "DBUS_SYSTEM_BUS_ADDRESS",
                                         "SWAYSOCK",
                                         "I3SOCK",
                                         "PIPEWIRE_REMOTE",
                                         "PIPEWIRE_RUNTIME_DIR",
                                         "NOTIFY_SOCKET",
                                         "LISTEN_FDS",
                                         "LISTEN_PID",
                                         "LISTEN_FDNAMES"};

// Where a desktop's own programs keep their settings and state: inside its private home.
const char* const kHomeVariables[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                      "XDG_STATE_HOME"};

// The size check makes reading entry[name.size()] valid, and the '=' stops a longer name from
// matching: "DISPLAY=:0" matches DISPLAY, but "DISPLAY_X=1" does not.
bool named(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.substr(0, name.size()) == name &&
         entry[name.size()] == '=';
}

// This process's environment without `drop`, with `set` over it.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& drop,
                                           const EnvironmentPairs& set) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool dropped = false;
    for (const auto& name : drop) dropped = dropped || named(entry, name);
    // Names about to be set are dropped as well, otherwise the child would get two entries for one
    // name and might read the inherited one.
    for (const auto& [name, value] : set) dropped = dropped || named(entry, name);
    if (!dropped) out.emplace_back(entry);
  }
  for (const auto& [name, value] : set) out.push_back(name + "=" + value);
  return out;
}

std::vector<std::string> desktopVariables() {
  return {std::begin(kDesktopVariables), std::end(kDesktopVariables)};
}

// Starts `args` in a process group of its own (so that whatever it starts in turn is stopped
// with it), with default signal handling and the given descriptors as 0, 1 and 2.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment,
            int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so callers can open everything with O_CLOEXEC and the
  // child still gets these three, and not the originals.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  // Ignored signals and the signal mask survive exec. SessionChild's constructor ignores SIGPIPE
  // in this process, so without these resets the programs started later would ignore it too.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Group 0 means a new group numbered after the child's own pid. That is why stopGroup and
  // exitStatus can signal the whole group as -pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // posix_spawnp wants pointers to writable characters, so the arguments are copied. The copies
  // must not change or go away once argv and envp point into them.
  std::vector<std::string> argStrings = args;
  std::vector<std::string> envStrings = environment;
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The program is looked up on this process's PATH, not the one in `environment`. The call
  // returns an error number instead of setting errno, and callers see any failure as -1.
  if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Whether `pid` (a child of ours) has ended, without reaping it: while it is not reaped its
// number, and so its process group's, cannot be given to another process.
bool ended(pid_t pid) {
  // With WNOHANG, waitid also succeeds when the child is still running and then leaves si_pid at
  // 0, so the structure starts zeroed and the pid is compared. ECHILD means there is no such child
  // left to wait for, which counts as ended.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == pid;
}

// Polls, since waitid has no timeout. The state is checked before the clock, so a bound of zero
// still gives one real check.
bool endedWithin(pid_t pid, std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  while (!ended(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Follows the shell's convention: exit(3) gives 3, death by SIGTERM (15) gives 143 and death by
// SIGKILL (9) gives 137.
int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// SIGTERM to the program's process group, SIGKILL to what is left of it after the bound.
int stopGroup(pid_t pid) {
  kill(-pid, SIGTERM);
  endedWithin(pid, kStopBound);
  // Sent even when the leader has already ended, because other members of its group may still run.
  // It has to come before waitpid: once the leader is reaped, the number may be reused and the
  // signal could hit a stranger.
  kill(-pid, SIGKILL);
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return statusOf(raw);
}

// Reads one line from `fd` within the bound, keeping what follows it in `buffered`.
std::optional<std::string> readLine(int fd, std::string& buffered, Clock::time_point deadline) {
  // The buffer is searched before the clock or the descriptor is looked at, so lines that arrived
  // together in one read are still handed out after the deadline or after the writer has gone.
  // Timeout, end of file and errors all give nullopt, and an unfinished last line stays in
  // `buffered`.
  for (;;) {
    auto end = buffered.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      return line;
    }
    // Worked out again on each pass from a fixed deadline, so interruptions and partial lines do
    // not extend the wait. Less than a whole millisecond rounds down to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (fd < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    buffered.append(chunk, static_cast<std::size_t>(got));
    // A peer that never ends a line must not grow the buffer without end.
    if (buffered.size() > (1u << 20)) return std::nullopt;
  }
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && access((fs::path(folder) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A 4000-byte log gives "..." and its last 1500 bytes; a file that cannot be opened gives an empty
// string.
std::string tail(const std::string& file, std::size_t size = 1500) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > size) text = "..." + text.substr(text.size() - size);
  return text;
}

std::string makeTemporaryDirectory(const char* kind) {
  // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards. Callers
  // recognise failure by the empty result.
  std::string pattern = std::string("/tmp/quillmarch-") + kind + "-XXXXXX";
  if (!mkdtemp(pattern.data())) return {};
  chmod(pattern.c_str(), 0700);
  return pattern;
}

// Dispatches the Wayland connection until `done` holds or the deadline passes.
template <typename Done>
bool dispatchUntil(wl_display* display, Done done, Clock::time_point deadline) {
  while (!done()) {
    // prepare_read refuses while events are still queued, so those are dispatched first. After it
    // succeeds, every way out must either read the events or cancel the read.
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return false;
    }
    // The dispatching just above may already have fulfilled the condition. Without this second
    // check the poll could wait for data that never comes.
    if (done()) {
      wl_display_cancel_read(display);
      break;
    }
    // Requests sit in a client-side buffer until flushed. An unsent sync request would never be
    // answered, and the poll would run to its deadline.
    wl_display_flush(display);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      wl_display_cancel_read(display);
      return false;
    }
    if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) {
      return false;
    }
  }
  return true;
}

// The current modes of the compositor's outputs, as one Wayland client sees them.
struct OutputProbe {
  // Filled by the listener callbacks below, which get the probe as their `data` pointer, so it
  // must stay in place while read() runs. The lists are never cleared, so each look at the
  // compositor needs a fresh probe.
  std::vector<wl_output*> outputs;
  std::vector<std::pair<int, int>> modes;
  bool synced = false;

  static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t) {
    auto* self = static_cast<OutputProbe*>(data);
    if (std::strcmp(interface, wl_output_interface.name) != 0) return;
    // Binding at version 1 limits the events to geometry and mode, which are the only ones
    // outputListener handles.
    auto* output =
        static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
    self->outputs.push_back(output);
    wl_output_add_listener(output, &outputListener, self);
  }
  static void globalRemove(void*, wl_registry*, uint32_t) {}
  static void geometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                       const char*, int32_t) {}
  static void mode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
    // A compositor may announce several modes for one output; only the one marked current says
    // what size it has now.
    if (flags & WL_OUTPUT_MODE_CURRENT)
      static_cast<OutputProbe*>(data)->modes.emplace_back(width, height);
  }
  static void doneSync(void* data, wl_callback* callback, uint32_t) {
    static_cast<OutputProbe*>(data)->synced = true;
    wl_callback_destroy(callback);
  }

  static constexpr wl_registry_listener registryListener{global, globalRemove};
  // The two null entries are the done and scale events, which exist from version 2 on. Raising the
  // version bound in global() would need real handlers here.
  static constexpr wl_output_listener outputListener{geometry, mode, nullptr, nullptr};
  static constexpr wl_callback_listener syncListener{doneSync};

  // Two round trips: the globals, then the outputs' modes.
  bool read(wl_display* display, Clock::time_point deadline) {
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, this);
    bool ok = true;
    // The compositor handles requests in order, so a sync is answered after everything asked
    // before it. The first trip therefore delivers the globals, whose handler binds the outputs,
    // and the second delivers the mode events of those bindings.
    for (int trip = 0; trip < 2 && ok; ++trip) {
      synced = false;
      wl_callback_add_listener(wl_display_sync(display), &syncListener, this);
      ok = dispatchUntil(
          display, [&] { return synced; }, deadline);
    }
    for (auto* output : outputs) wl_output_destroy(output);
    wl_registry_destroy(registry);
    return ok;
  }
};

}  // namespace

// --- SessionChild ---------------------------------------------------------------------------

SessionChild::SessionChild(const std::vector<std::string>& args,
                           const EnvironmentPairs& environment) {
  int input[2];
  int output[2];
  // Close-on-exec keeps the parent's ends out of the child. A child holding the write end of its
  // own stdin would never see end of file there.
  if (pipe2(input, O_CLOEXEC) != 0) return;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return;
  }
  pid_ = spawn(args, mergedEnvironment(desktopVariables(), environment), input[0], output[1], 2);
  // The child has its own copies now. If this process kept output[1] open, reading from out_ would
  // never report end of file after the child ended.
  close(input[0]);
  close(output[1]);
  in_ = input[1];
  out_ = output[0];
  // A program that stopped reading must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
}

SessionChild::~SessionChild() {
  // Closing stdin first lets a program that reads to end of file begin to finish by itself. Its
  // output stays open until it has stopped. A set status_ means the child was already reaped, so
  // its pid must not be signalled again.
  if (in_ >= 0) close(in_);
  if (pid_ > 0 && !status_) stopGroup(pid_);
  if (out_ >= 0) close(out_);
}

bool SessionChild::send(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
  // A pipe may take only part of the text, so the loop continues from where the last write
  // stopped. It blocks while the pipe is full. With SIGPIPE ignored, a program that has gone shows
  // up as a failed write and gives false.
  while (in_ >= 0 && done < text.size()) {
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return in_ >= 0;
}

std::optional<std::string> SessionChild::line(std::chrono::milliseconds bound) {
  return readLine(out_, buffered_, Clock::now() + bound);
}

std::optional<std::string> SessionChild::lineStartingWith(std::string_view prefix,
                                                          std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  // One deadline covers all the lines read, and lines that do not match are consumed. A later call
  // cannot find them, so expected lines must be asked for in the order the program prints them.
  while (auto next = readLine(out_, buffered_, deadline)) {
    if (next->compare(0, prefix.size(), prefix) == 0) return next;
  }
  return std::nullopt;
}

std::optional<int> SessionChild::exitStatus(std::chrono::milliseconds bound) {
  // A status once collected is kept, as a child can be reaped only once. An empty result means
  // either that the program is still running after the bound or that it never started.
  if (status_ || pid_ <= 0) return status_;
  if (!endedWithin(pid_, bound)) return std::nullopt;
  // Whatever it left in its process group goes with it.
  kill(-pid_, SIGKILL);
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = statusOf(raw);
  return status_;
}

// --- WaylandSession -------------------------------------------------------------------------

WaylandSession::WaylandSession(int width, int height) : width_(width), height_(height) {}

WaylandSession::~WaylandSession() {
  // The programs have to stop before their directories go, or they could write new files during
  // the removal. Removal errors are swallowed because a destructor should not throw.
  stopAll();
  std::error_code ignored;
  for (const auto* dir : {&runtimeDir_, &homeDir_, &workDir_}) {
    if (!dir->empty()) fs::remove_all(*dir, ignored);
  }
}

void WaylandSession::stopAll() {
  // The last started goes first, so the compositor ends before the buses it is connected to. Each
  // program may take up to kStopBound, so the waits can add up.
  while (!started_.empty()) {
    stopGroup(started_.back().pid);
    started_.pop_back();
  }
}

EnvironmentPairs WaylandSession::environment() const {
  // Values not known yet come out as empty strings. processEnvironment removes such pairs for the
  // desktop's own programs, and Entered unsets those variables.
  EnvironmentPairs pairs{{"XDG_RUNTIME_DIR", runtimeDir_},
                         {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
                         {"WAYLAND_DISPLAY", waylandDisplay_},
                         {"XDG_SESSION_TYPE", "wayland"},
                         {"XDG_CURRENT_DESKTOP", currentDesktop_}};
  if (!systemBusAddress_.empty()) pairs.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", systemBusAddress_);
  if (!x11Display_.empty()) pairs.emplace_back("DISPLAY", x11Display_);
  return pairs;
}

std::unique_ptr<SessionChild> WaylandSession::start(const std::vector<std::string>& args) const {
  return std::make_unique<SessionChild>(args, environment());
}

std::unique_ptr<WaylandSession::Entered> WaylandSession::enter() const {
  auto pairs = environment();
  // environment() leaves DISPLAY out when there is no X server, which would let the test's own
  // value show through, so an empty one is added to unset it. WAYLAND_SOCKET is unset because
  // libwayland prefers it to WAYLAND_DISPLAY.
  if (x11Display_.empty()) pairs.emplace_back("DISPLAY", std::string());
  pairs.emplace_back("WAYLAND_SOCKET", std::string());
  return std::make_unique<Entered>(pairs);
}

// An empty value takes the variable out.
WaylandSession::Entered::Entered(const EnvironmentPairs& pairs) {
  for (const auto& [name, value] : pairs) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before the change, since the pointer from getenv may not outlive it.
    // nullopt records that the variable was unset, which differs from set but empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value.empty()) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
}

WaylandSession::Entered::~Entered() {
  // Goes backwards so that a name listed twice ends at its first saved value: with ":0" changed to
  // ":1" and then ":2", the saved values are ":0" and ":1", and ":0" is put back last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

void WaylandSession::fail(const std::string& what) {
  // Only the first failure is kept, as later ones are often its consequences. The log tails are
  // copied now because the destructor deletes the files.
  if (!failure_.empty()) return;
  failure_ = what;
  for (const auto& program : started_) {
    failure_ += "\n--- " + program.name + " ---\n" + tail(program.log);
  }
}

bool WaylandSession::needPrograms(const std::vector<std::string>& programs) {
  for (const auto& program : programs) {
    if (!onPath(program)) {
      missing_ = "this test desktop needs " + program + ", which is not installed";
      return false;
    }
  }
  return true;
}

bool WaylandSession::makeDirectories(uid_t owner, gid_t group) {
  runtimeDir_ = makeTemporaryDirectory("runtime");
  homeDir_ = makeTemporaryDirectory("home");
  workDir_ = makeTemporaryDirectory("desktop");
  if (runtimeDir_.empty() || homeDir_.empty() || workDir_.empty()) {
    fail(std::string("cannot make a temporary directory: ") + std::strerror(errno));
    return false;
  }
  // workDir_ stays with the test's user: the logs in it are opened by this process and passed on
  // as descriptors, so the desktop's account needs no access to it.
  if (owner != getuid() && (chown(runtimeDir_.c_str(), owner, group) != 0 ||
                            chown(homeDir_.c_str(), owner, group) != 0)) {
    fail(std::string("cannot hand the desktop's directories over: ") + std::strerror(errno));
    return false;
  }
  return true;
}

EnvironmentPairs WaylandSession::processEnvironment(const EnvironmentPairs& extra) const {
  EnvironmentPairs pairs = environment();
  // Early in the startup some addresses are still empty. Since launch also drops the inherited
  // desktop variables, a program then sees the variable as absent, not as set to nothing.
  std::erase_if(pairs, [](const auto& pair) { return pair.second.empty(); });
  pairs.emplace_back("HOME", homeDir_);
  // No GVFS daemons: they would outlive the desktop on the machine's behalf.
  pairs.emplace_back("GIO_USE_VFS", "local");
  pairs.insert(pairs.end(), extra.begin(), extra.end());
  return pairs;
}

bool WaylandSession::launch(const std::string& name, const std::vector<std::string>& args,
                            const EnvironmentPairs& extra, int out) {
  std::string log = workDir_ + "/" + name + ".log";
  int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<std::string> drop = desktopVariables();
  // Without the XDG home variables programs fall back to folders under HOME, which
  // processEnvironment points at the private home.
  drop.insert(drop.end(), std::begin(kHomeVariables), std::end(kHomeVariables));
  pid_t pid = -1;
  if (logFd >= 0 && nullFd >= 0) {
    // With `out` given, only stdout goes there and stderr still reaches the log. startBus uses
    // this to read the address that dbus-daemon prints.
    pid = spawn(args, mergedEnvironment(drop, processEnvironment(extra)), nullFd,
                out >= 0 ? out : logFd, logFd);
  }
  if (logFd >= 0) close(logFd);
  if (nullFd >= 0) close(nullFd);
  if (pid <= 0) {
    fail("cannot start " + name);
    return false;
  }
  started_.push_back({name, pid, log});
  return true;
}

template <typename Done>
bool WaylandSession::waitFor(const std::string& what, Done done) {
  auto deadline = Clock::now() + kSessionBound;
  for (;;) {
    // The condition is tested before the programs and the clock, so it gets at least one try. A
    // dead program ends the wait at once instead of using up the bound; ended() does not reap it,
    // so stopGroup can still collect it later.
    if (done()) return true;
    for (const auto& program : started_) {
      if (ended(program.pid)) {
        fail(program.name + " ended while waiting for " + what);
        return false;
      }
    }
    if (Clock::now() >= deadline) {
      fail("no " + what + " within " + std::to_string(kSessionBound.count()) + " s");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool WaylandSession::startBus(const std::string& path, bool system, std::string& address) {
  // Without --nofork the daemon could detach, and the recorded pid would no longer be the bus. The
  // printed address also serves as the sign that the bus is listening.
  std::vector<std::string> args{"dbus-daemon", "--nofork", "--print-address=1"};
  if (system) {
    // A bus anyone may use and own names on, with no services to start: what a compositor
    // asks of a system bus (login and display managers) is simply not there.
    std::string config = workDir_ + "/system-bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>system</type>\n  <listen>unix:path="
        << path
        << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n  </policy>\n</busconfig>\n";
    args.push_back("--config-file=" + config);
  } else {
    args.push_back("--session");
    args.push_back("--address=unix:path=" + path);
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    fail("cannot make a pipe");
    return false;
  }
  bool launched = launch(system ? "system-bus" : "session-bus", args, {}, fds[1]);
  // Closed before reading, so that a daemon that dies without printing gives end of file at once
  // and not a wait for the full bound.
  close(fds[1]);
  std::string buffered;
  std::optional<std::string> line;
  if (launched) line = readLine(fds[0], buffered, Clock::now() + kSessionBound);
  close(fds[0]);
  if (!launched) return false;
  if (!line || line->empty()) {
    fail(std::string("dbus-daemon gave no address for the ") + (system ? "system" : "session") +
         " bus");
    return false;
  }
  address = *line;
  return true;
}

bool WaylandSession::waitForBusName(const std::string& name) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) {
    fail("sd-bus is not available");
    return false;
  }
  // The address is set explicitly because this process's own environment may name another bus. The
  // call timeout is in microseconds, so one unanswered call takes at most 2 seconds.
  sd_bus_set_address(bus, busAddress_.c_str());
  sd_bus_set_bus_client(bus, 1);
  sd_bus_set_method_call_timeout(bus, 2'000'000);
  bool connected = sd_bus_start(bus) >= 0;
  bool ok = waitFor(name + " on the session bus", [&] {
    if (!connected) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // sd-bus stores a "b" value in an int, so a bool here would be overwritten past its end.
    // NameHasOwner only asks about the name and does not start a service for it.
    int owned = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                           name.c_str()) >= 0) {
      sd_bus_message_read(reply, "b", &owned);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return owned != 0;
  });
  sd_bus_flush_close_unref(bus);
  if (!connected) fail("cannot connect to the session bus at " + busAddress_);
  return ok && connected;
}

bool WaylandSession::waitForOutput() {
  // An absolute path makes libwayland ignore XDG_RUNTIME_DIR, which in the test process does not
  // point at this desktop.
  std::string socket = runtimeDir_ + "/" + waylandDisplay_;
  std::pair<int, int> wanted{width_, height_};
  std::vector<std::pair<int, int>> seen;
  bool ok = waitFor("output of " + std::to_string(width_) + "x" + std::to_string(height_), [&] {
    // Each try connects anew with an empty probe, so an output that appears or changes size late
    // is noticed. `seen` lives outside the lambda so that the message below can list the modes of
    // the last probe.
    wl_display* display = wl_display_connect(socket.c_str());
    if (!display) return false;
    OutputProbe probe;
    bool read = probe.read(display, Clock::now() + std::chrono::seconds(2));
    wl_display_disconnect(display);
    seen = probe.modes;
    return read && std::find(seen.begin(), seen.end(), wanted) != seen.end();
  });
  if (!ok) {
    std::string modes;
    for (auto [w, h] : seen) modes += " " + std::to_string(w) + "x" + std::to_string(h);
    failure_ += "\n(outputs seen:" + (modes.empty() ? std::string(" none") : modes) + ")";
  }
  return ok;
}

// --- MutterSession --------------------------------------------------------------------------

MutterSession::MutterSession(const MutterOptions& options)
    : WaylandSession(options.width, options.height) {
  std::string compositor = options.shell ? "gnome-shell" : "mutter";
  currentDesktop_ = "GNOME";
  waylandDisplay_ = "wayland-test";
  if (!needPrograms({"dbus-daemon", "pipewire", "wireplumber", compositor})) return;
  if (!makeDirectories(getuid(), getgid())) return;
  // Comes before the other launches so that they all get the system bus address in their
  // environment. The full shell gets this bus even when it was not asked for.
  if ((options.systemBus || options.shell) &&
      !startBus(runtimeDir_ + "/system_bus_socket", true, systemBusAddress_)) {
    return;
  }
  if (!startBus(runtimeDir_ + "/bus", false, busAddress_)) return;
  // WirePlumber started before PipeWire's socket is there gives up, and streams then stay
  // paused.
  if (!launch("pipewire", {"pipewire"})) return;
  std::string pipewireSocket = runtimeDir_ + "/pipewire-0";
  if (!waitFor("PipeWire socket", [&] { return fs::exists(pipewireSocket); })) return;
  if (!launch("wireplumber", {"wireplumber"})) return;
  std::string size = std::to_string(options.width) + "x" + std::to_string(options.height);
  std::vector<std::string> args{compositor,          "--headless", "--wayland",
                                "--virtual-monitor", size,         "--wayland-display",
                                waylandDisplay_};
  // Position 3 lies just after "--wayland". One place further would separate "--virtual-monitor"
  // from its size.
  if (!options.xwayland) args.insert(args.begin() + 3, "--no-x11");
  if (!launch(compositor, args)) return;
  if (!waitForBusName("org.gnome.Mutter.RemoteDesktop")) return;
  if (options.xwayland) {
    // The compositor names its X display in its log: "Using public X11 display :1, ...".
    const std::string log = started_.back().log;
    const std::string marker = "Using public X11 display ";
    if (!waitFor("Xwayland", [&] {
          std::ifstream in(log);
          const std::string text((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
          const auto at = text.find(marker);
          if (at == std::string::npos) return false;
          // For "Using public X11 display :1, ..." the text from the end of the marker up to the
          // comma is ":1", which environment() then passes on as DISPLAY.
          const auto end = text.find_first_of(", \n", at + marker.size());
          x11Display_ = text.substr(at + marker.size(), end - at - marker.size());
          return !x11Display_.empty();
        })) {
      return;
    }
  }
  waitForOutput();
}

// --- SwaySession ----------------------------------------------------------------------------

namespace {

// The name of the compositor's socket in `runtimeDir` (wayland-1, ...); empty while none is
// there. The directory is the desktop's own, so the only one is sway's.
std::string waylandSocketIn(const std::string& runtimeDir) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(runtimeDir, error)) {
    std::string name = entry.path().filename();
    // The dot check skips the lock file beside the socket, such as wayland-1.lock. A directory
    // that cannot be read gives an empty loop and so an empty name, which the caller's wait tries
    // again.
    if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos &&
        entry.is_socket(error)) {
      return name;
    }
  }
  return {};
}

}  // namespace

SwaySession::SwaySession(const SwayOptions& options)
    : WaylandSession(options.width, options.height) {
  currentDesktop_ = "sway";
  std::vector<std::string> programs{"dbus-daemon", "sway"};
  uid_t uid = getuid();
  gid_t gid = getgid();
  // sway will not run as root: a root test hands it to an account without privileges.
  bool handOver = uid == 0;
  if (handOver) {
    programs.push_back("setpriv");
    const passwd* account = getpwnam("nobody");
    if (!account || account->pw_uid == 0) {
      missing_ = "sway will not run as root, and there is no account nobody to run it as";
      return;
    }
    uid = account->pw_uid;
    gid = account->pw_gid;
  }
  if (!needPrograms(programs)) return;
  if (!makeDirectories(uid, gid)) return;
  if (!startBus(runtimeDir_ + "/bus", false, busAddress_)) return;

  std::string config = homeDir_ + "/config";
  std::string size = std::to_string(options.width) + "x" + std::to_string(options.height);
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // sway starts.
  std::ofstream(config) << "output * resolution " << size << "\n"
                        << "output * bg #" << options.background << " solid_color\n"
                        << "xwayland disable\n";
  if (handOver && chown(config.c_str(), uid, gid) != 0) {
    fail("cannot hand sway its configuration");
    return;
  }
  std::vector<std::string> args;
  if (handOver) {
    // setpriv replaces itself with sway through exec, so the pid recorded by launch is sway's own
    // and the checks and signals sent to it still apply.
    args = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
            "--clear-groups"};
  }
  args.insert(args.end(), {"sway", "--config", config});
  if (!launch("sway", args,
              {{"WLR_BACKENDS", "headless"},
               {"WLR_LIBINPUT_NO_DEVICES", "1"},
               {"WLR_RENDERER", "pixman"}})) {
    return;
  }
  if (!waitFor("sway's Wayland socket", [&] {
        // sway picks its socket name itself, so waylandDisplay_ stays empty until the socket
        // appears. waitForOutput builds its path from this name and must therefore come after.
        waylandDisplay_ = waylandSocketIn(runtimeDir_);
        return !waylandDisplay_.empty();
      })) {
    return;
  }
  waitForOutput();
}
