#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "ScopedEnvironment.hpp"
#include "TestPattern.hpp"
#include "WaylandSession.hpp"
#include "platform/linux/wayland/Bus.hpp"
#include "platform/linux/wayland/FrameFeed.hpp"
#include "platform/linux/wayland/PipeWireStream.hpp"
#include "platform/linux/wayland/PortalDesktop.hpp"
#include "platform/linux/wayland/PortalGrant.hpp"
#include "screen/MacScreen.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = 20s;  // against hangs on a loaded machine, not a measure
// How long our start waits for the dialog's answer here: long enough for the test to answer.
constexpr auto kAnswerWait = 40s;

constexpr std::uint32_t kTab = 0xff09, kSpace = 0x20, kReturn = 0xff0d, kEscape = 0xff1b;
// On the GNOME portal's remote desktop dialog (monitor row focused, "Allow remote
// interaction" off): to the switch, turn it on, over Cancel to Share, press it.
const std::vector<std::uint32_t> kAllow = {kTab, kTab, kSpace, kTab, kTab, kReturn};
const std::vector<std::uint32_t> kDecline = {kEscape};

constexpr const char* kMutterRemote = "org.gnome.Mutter.RemoteDesktop";

// The test's own hands and eyes on the desktop: a remote desktop session of Mutter's own API on
// the desktop's private bus, which types into whatever has the focus (the portal's dialog), and
// its screen cast, which tells when the screen changed (the dialog appeared).
class Hands {
 public:
  explicit Hands(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    session_ = callForPath(kMutterRemote, "/org/gnome/Mutter/RemoteDesktop", kMutterRemote,
                           "CreateSession", "");
    if (session_.empty()) return;
    char* id = nullptr;
    sd_bus_get_property_string(bus_, kMutterRemote, session_.c_str(),
                               "org.gnome.Mutter.RemoteDesktop.Session", "SessionId", nullptr, &id);
    const std::string cast =
        id ? callForPath("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
                         "org.gnome.Mutter.ScreenCast", "CreateSession", "a{sv}", 1,
                         "remote-desktop-session-id", "s", id)
           : std::string();
    std::free(id);
    const std::string stream =
        cast.empty() ? std::string()
                     : callForPath("org.gnome.Mutter.ScreenCast", cast.c_str(),
                                   "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor", "sa{sv}",
                                   "", 1, "cursor-mode", "u", 0u);
    if (stream.empty()) return;
    sd_bus_match_signal(
        bus_, nullptr, nullptr, stream.c_str(), "org.gnome.Mutter.ScreenCast.Stream",
        "PipeWireStreamAdded",
        [](sd_bus_message* m, void* self, sd_bus_error*) {
          sd_bus_message_read(m, "u", &static_cast<Hands*>(self)->node_);
          return 0;
        },
        this);
    if (sessionCall("Start", "") < 0) return;
    for (auto until = Clock::now() + kBound; node_ == 0 && Clock::now() < until;) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      if (node_ == 0) sd_bus_wait(bus_, 100'000);
    }
    if (node_ == 0) return;
    // Small pictures are enough to see a change.
    feed_ = std::make_unique<wayland::FrameFeed>(320, 200, [this](const platform::Sample& s) {
      if (s.status == platform::FrameStatus::complete ||
          s.status == platform::FrameStatus::started) {
        std::lock_guard guard(lock_);
        ++changes_;
        lastChange_ = Clock::now();
        changed_.notify_all();
      }
    });
    pipewire_ = std::make_unique<wayland::PipeWireStream>(-1, node_, *feed_);
    pipewire_->start();
    // The first input of a fresh seat is lost while clients bind the new devices.
    key(0xffe1);
    std::this_thread::sleep_for(300ms);
    ready_ = true;
  }
  ~Hands() {
    if (pipewire_) pipewire_->stop();
    if (feed_) feed_->stop();
    if (!session_.empty()) sessionCall("Stop", "");
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }
  const std::string& session() const { return session_; }

  void key(std::uint32_t keysym) {
    sessionCall("NotifyKeyboardKeysym", "ub", keysym, 1);
    sessionCall("NotifyKeyboardKeysym", "ub", keysym, 0);
  }

  std::uint64_t changes() {
    std::lock_guard guard(lock_);
    return changes_;
  }
  // Waits for a change after `seen` changes, then for the screen to settle; false when none came.
  bool waitForChange(std::uint64_t seen) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, kBound, [&] { return changes_ > seen; })) return false;
    const auto until = Clock::now() + kBound;
    while (Clock::now() - lastChange_ < 700ms && Clock::now() < until) {
      guard.unlock();
      std::this_thread::sleep_for(100ms);
      guard.lock();
    }
    return true;
  }

 private:
  template <typename... Args>
  std::string callForPath(const char* destination, const char* path, const char* interface,
                          const char* member, const char* types, Args... args) {
    sd_bus_message* reply = nullptr;
    const char* result = nullptr;
    std::string out;
    if (sd_bus_call_method(bus_, destination, path, interface, member, nullptr, &reply, types,
                           args...) >= 0 &&
        sd_bus_message_read(reply, "o", &result) >= 0) {
      out = result;
    }
    sd_bus_message_unref(reply);
    return out;
  }
  template <typename... Args>
  int sessionCall(const char* member, const char* types, Args... args) {
    return sd_bus_call_method(bus_, kMutterRemote, session_.c_str(),
                              "org.gnome.Mutter.RemoteDesktop.Session", member, nullptr, nullptr,
                              types, args...);
  }

  sd_bus* bus_ = nullptr;
  std::string session_;
  std::uint32_t node_ = 0;
  bool ready_ = false;
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t changes_ = 0;
  Clock::time_point lastChange_;
  std::unique_ptr<wayland::FrameFeed> feed_;
  std::unique_ptr<wayland::PipeWireStream> pipewire_;
};

// What a capture stream delivered.
struct Samples {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<platform::Sample> all;

  std::function<void(const platform::Sample&)> sink() {
    return [this](const platform::Sample& s) {
      std::lock_guard guard(lock);
      all.push_back(s);
      arrived.notify_all();
    };
  }
  // Waits for a sample that `wanted` accepts.
  template <typename Wanted>
  std::optional<platform::Sample> waitFor(Wanted wanted) {
    std::unique_lock guard(lock);
    std::optional<platform::Sample> found;
    arrived.wait_for(guard, kBound, [&] {
      for (const auto& s : all) {
        if (wanted(s)) found = s;
      }
      return found.has_value();
    });
    return found;
  }
};

// The share of a frame's pixels that show the test window's pattern.
double patternShare(const platform::Frame& frame) {
  std::size_t same = 0;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const std::uint8_t* p =
          &frame.pixels[static_cast<std::size_t>(y) * frame.bytesPerRow + x * 4];
      const std::uint32_t rgb = (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
      same += rgb == testpattern::colourAt(x, y);
    }
  }
  return static_cast<double>(same) / (static_cast<double>(frame.width) * frame.height);
}

bool isPattern(const platform::Sample& s) {
  return s.image && s.image->width == 1280 && s.image->height == 800 &&
         patternShare(*s.image) > 0.99;
}

// The programs running on a test desktop (found by its runtime directory), by pid and name.
std::vector<std::pair<pid_t, std::string>> processesOn(const std::string& runtimeDir) {
  const std::string mark = "XDG_RUNTIME_DIR=" + runtimeDir + '\0';
  std::vector<std::pair<pid_t, std::string>> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    const std::string environment((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    if (environment.rfind(mark, 0) != 0 && environment.find('\0' + mark) == std::string::npos) {
      continue;
    }
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    found.emplace_back(std::stoi(pid), command);
  }
  return found;
}

class PortalTest : public testing::Test {
 protected:
  void SetUp() override {
    WAYLAND_SESSION_OR_SKIP(desktop_);
    tidy_.dir = desktop_.runtimeDir();
    window_ = desktop_.start({WL_TESTWINDOW});
    ASSERT_EQ("ready 1280 800", window_->lineStartingWith("ready ").value_or("no ready line"));
    inside_ = desktop_.enter();
    state_ =
        std::make_unique<ScopedEnvironment>("XDG_STATE_HOME", desktop_.runtimeDir() + "/state");
    hands_ = std::make_unique<Hands>(desktop_.busAddress());
    ASSERT_TRUE(hands_->ready());
    desktop::Options options;
    options.log = [this](const std::string& line) {
      std::lock_guard guard(logLock_);
      log_.push_back(line);
    };
    portal_ = wayland::openPortal(options, kAnswerWait);
    ASSERT_TRUE(portal_) << logText();
  }

  std::string logText() {
    std::lock_guard guard(logLock_);
    std::string text;
    for (const auto& line : log_) text += line + "\n";
    return text;
  }

  // Waits for `line` in the log.
  bool logged(const std::string& line) {
    for (const auto until = Clock::now() + kBound; Clock::now() < until;) {
      if (logText().find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Starts `stream`, answering the dialog with `keys` once it is on the screen; the error
  // code the start threw, or 0.
  int startAnswering(platform::CaptureStream& stream, const std::vector<std::uint32_t>& keys) {
    const auto before = hands_->changes();
    std::atomic<bool> done{false};
    int code = 0;
    std::thread starter([&] {
      try {
        stream.start();
      } catch (const platform::CaptureError& e) {
        code = e.code;
      }
      done = true;
    });
    if (hands_->waitForChange(before)) {
      for (const auto key : keys) {
        if (done) break;
        hands_->key(key);
        std::this_thread::sleep_for(250ms);
      }
    } else {
      ADD_FAILURE() << "no dialog came on the screen";
    }
    starter.join();
    return code;
  }

  // Stops a program this test's desktop runs (SIGKILL, so it cannot tidy up).
  bool stopProgram(const std::string& name) {
    for (const auto& [pid, command] : processesOn(desktop_.runtimeDir())) {
      if (command == name) return ::kill(pid, SIGKILL) == 0;
    }
    return false;
  }

  std::unique_ptr<platform::CaptureStream> openStream(Samples& samples) {
    const auto displays = portal_->screen().displays();
    EXPECT_EQ(1u, displays.size());
    if (displays.empty()) return nullptr;
    return portal_->screen().openStream(displays.front(), displays.front().width,
                                        displays.front().height, samples.sink());
  }

  // Goes last: the services the portal had the bus start go down with the bus a little after
  // the desktop, and may leave folders in its runtime directory on their way.
  struct Tidy {
    std::string dir;
    ~Tidy() {
      if (dir.empty()) return;
      for (const auto until = Clock::now() + kBound;
           !processesOn(dir).empty() && Clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
      }
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } tidy_;
  MutterSession desktop_;
  std::unique_ptr<SessionChild> window_;
  std::unique_ptr<WaylandSession::Entered> inside_;
  std::unique_ptr<ScopedEnvironment> state_;
  std::unique_ptr<Hands> hands_;
  std::mutex logLock_;
  std::vector<std::string> log_;
  std::unique_ptr<desktop::Desktop> portal_;
};

TEST_F(PortalTest, AllowedInTheDialogGivesTheDesktopsFramesAndTakesInput) {
  EXPECT_EQ("portal", portal_->name());
  const auto displays = portal_->screen().displays();
  ASSERT_EQ(1u, displays.size());
  EXPECT_EQ(1280, displays[0].width);
  EXPECT_EQ(800, displays[0].height);
  // Before the person allowed anything, input goes nowhere.
  portal_->input().postButton(platform::MouseEvent::leftDown, {50, 50}, platform::MouseButton::left,
                              1, 0);

  Samples samples;
  auto stream = openStream(samples);
  ASSERT_TRUE(stream);
  ASSERT_EQ(0, startAnswering(*stream, kAllow)) << logText();
  EXPECT_EQ(std::string::npos, logText().find("view only")) << logText();
  ASSERT_TRUE(samples.waitFor(isPattern)) << "no frame of the test window";

  auto& input = portal_->input();
  input.postButton(platform::MouseEvent::leftDown, {100, 200}, platform::MouseButton::left, 1, 0);
  input.postButton(platform::MouseEvent::leftUp, {100, 200}, platform::MouseButton::left, 1, 0);
  EXPECT_EQ("button 100 200 272 1", window_->lineStartingWith("button ").value_or("no click"));
  EXPECT_EQ("button 100 200 272 0", window_->lineStartingWith("button ").value_or("no release"));
  for (const char32_t c : {U'A', U'!'}) {
    input.postText(c, true);
    input.postText(c, false);
  }
  input.postKey(0x0C, true, 0);  // the Q key
  input.postKey(0x0C, false, 0);
  EXPECT_EQ("key A", window_->lineStartingWith("key ").value_or("no A"));
  EXPECT_EQ("key !", window_->lineStartingWith("key ").value_or("no !"));
  EXPECT_EQ("key q", window_->lineStartingWith("key ").value_or("no q"));
  input.postScroll(1, 0, 0);  // one notch up
  EXPECT_EQ("axis-discrete vertical -1",
            window_->lineStartingWith("axis-discrete ").value_or("no scroll"));

  // The portal cannot switch modes: the current one is all there is, and the session goes on
  // at it.
  auto& modes = portal_->modes();
  const auto current = modes.current(displays[0].id);
  ASSERT_TRUE(current);
  EXPECT_EQ(1280, current->width);
  EXPECT_EQ(std::vector<platform::DisplayMode>{*current}, modes.all(displays[0].id));
  EXPECT_NE(0, modes.set(displays[0].id, {1024, 768, 1024, 2, true}));
  stream->stop();
}

TEST_F(PortalTest, LaterSessionsOfTheProcessNeedNoSecondDialog) {
  Samples first;
  auto stream = openStream(first);
  ASSERT_EQ(0, startAnswering(*stream, kAllow)) << logText();
  ASSERT_TRUE(first.waitFor(isPattern));
  stream->stop();
  stream.reset();

  // The next session: no dialog comes on the screen, frames come and input still goes in.
  const auto before = hands_->changes();
  Samples second;
  stream = openStream(second);
  stream->start();
  ASSERT_TRUE(second.waitFor(isPattern));
  EXPECT_EQ(before, hands_->changes());
  portal_->input().postText(U'z', true);
  portal_->input().postText(U'z', false);
  EXPECT_EQ("key z", window_->lineStartingWith("key ").value_or("no z"));
  stream->stop();
}

TEST_F(PortalTest, DeclinedInTheDialogIsTheDeclinedCaptureError) {
  Samples samples;
  auto stream = openStream(samples);
  const int code = startAnswering(*stream, kDecline);
  EXPECT_EQ(platform::kCaptureDeclined, code) << logText();
  // The screen side shows its refusal texts for exactly this error.
  EXPECT_TRUE(MacScreen::screenPermissionDenied(
      std::make_exception_ptr(platform::CaptureError(code, "declined")), portal_->screen()));
  EXPECT_TRUE(samples.all.empty());
}

TEST_F(PortalTest, TheDesktopEndingTheSessionStopsTheStream) {
  Samples samples;
  auto stream = openStream(samples);
  ASSERT_EQ(0, startAnswering(*stream, kAllow)) << logText();
  ASSERT_TRUE(samples.waitFor(isPattern));

  // The compositor ends the portal's session when its screen cast breaks off; the portal then
  // closes ours. (Its owner, the portal's back end, is the only one Mutter lets stop it.)
  ASSERT_TRUE(stopProgram("pipewire"));
  EXPECT_TRUE(samples.waitFor([](const platform::Sample& s) {
    return s.status == platform::FrameStatus::stopped;
  })) << logText();
  EXPECT_TRUE(logged("The desktop portal closed the remote desktop session.")) << logText();
  stream->stop();
}

// A bare client of the portal's screen casting for what our remote desktop sessions do not
// use: persistence.
class CastClient {
 public:
  struct Answer {
    std::uint32_t code = 99;  // none came
    std::string session, token;
    bool streams = false;
  };

  CastClient() : bus_(wayland::Bus::openSession()) {
    for (const char c : bus_->uniqueName().substr(1)) sender_.push_back(c == '.' ? '_' : c);
  }

  // Calls `member` with the session (if any) and the options `fill` appends, and waits for its
  // Response. Throws wayland::BusError when the portal turns the call down.
  template <typename Fill>
  Answer request(const char* interface, const char* member, const std::string& session, Fill fill,
                 std::function<void()> meanwhile = {}) {
    const std::string token = "t" + std::to_string(++tokens_);
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender_ + "/" + token;
    std::mutex lock;
    std::condition_variable came;
    std::optional<Answer> answer;
    auto match = bus_->subscribe(
        "org.freedesktop.portal.Desktop", path, "org.freedesktop.portal.Request", "Response",
        [&](sd_bus_message* m) {
          Answer a;
          sd_bus_message_read(m, "u", &a.code);
          sd_bus_message_enter_container(m, 'a', "{sv}");
          while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            const char* text = nullptr;
            sd_bus_message_read(m, "s", &key);
            const std::string name = key;
            if (name == "session_handle" && sd_bus_message_read(m, "v", "s", &text) >= 0) {
              a.session = text;
            } else if (name == "restore_token" && sd_bus_message_read(m, "v", "s", &text) >= 0) {
              a.token = text;
            } else {
              a.streams = a.streams || name == "streams";
              sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
          }
          std::lock_guard guard(lock);
          answer = a;
          came.notify_all();
        });
    bus_->call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", interface,
               member, [&](sd_bus_message* m) {
                 if (!session.empty()) sd_bus_message_append(m, "o", session.c_str());
                 if (std::string_view(member) == "Start") sd_bus_message_append(m, "s", "");
                 sd_bus_message_open_container(m, 'a', "{sv}");
                 sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str());
                 fill(m);
                 sd_bus_message_close_container(m);
               });
    if (meanwhile) meanwhile();
    std::unique_lock guard(lock);
    came.wait_for(guard, kBound, [&] { return answer.has_value(); });
    return answer.value_or(Answer{});
  }

  std::string createSession(const char* interface) {
    return request(interface, "CreateSession", "",
                   [&](sd_bus_message* m) {
                     sd_bus_message_append(m, "{sv}", "session_handle_token", "s",
                                           ("s" + std::to_string(++tokens_)).c_str());
                   })
        .session;
  }
  void close(const std::string& session) {
    bus_->call("org.freedesktop.portal.Desktop", session, "org.freedesktop.portal.Session",
               "Close");
  }

 private:
  std::shared_ptr<wayland::Bus> bus_;
  std::string sender_;
  int tokens_ = 0;
};

// Why a remote desktop session, the only kind with input, shows its dialog once per process:
// RemoteDesktop version 1 turns persistence down. Screen casting alone may persist, which
// spares the dialog but gives no input.
TEST_F(PortalTest, OnlyScreenCastingAloneMayPersistHere) {
  CastClient client;
  constexpr const char* kRemote = "org.freedesktop.portal.RemoteDesktop";
  constexpr const char* kCast = "org.freedesktop.portal.ScreenCast";
  const auto monitorPersisting = [](const std::string& restore) {
    return [restore](sd_bus_message* m) {
      sd_bus_message_append(m, "{sv}", "types", "u", 1u);
      sd_bus_message_append(m, "{sv}", "persist_mode", "u", 2u);
      if (!restore.empty()) sd_bus_message_append(m, "{sv}", "restore_token", "s", restore.c_str());
    };
  };

  const std::string remote = client.createSession(kRemote);
  ASSERT_FALSE(remote.empty());
  try {
    client.request(kCast, "SelectSources", remote, monitorPersisting(""));
    ADD_FAILURE() << "a remote desktop session took persist_mode";
  } catch (const wayland::BusError& e) {
    EXPECT_NE(std::string::npos,
              std::string(e.what()).find("Remote desktop sessions cannot persist"))
        << e.what();
  }
  client.close(remote);

  // Screen casting alone: the dialog the first time, a grant back, none the next time.
  std::string cast = client.createSession(kCast);
  ASSERT_EQ(0u, client.request(kCast, "SelectSources", cast, monitorPersisting("")).code);
  const auto before = hands_->changes();
  const auto first = client.request(
      kCast, "Start", cast, [](sd_bus_message*) {},
      [&] {
        // The screen cast dialog: from the monitor row over its "remember" switch and Cancel
        // to Share.
        if (!hands_->waitForChange(before)) return;
        for (const auto key : {kTab, kTab, kTab, kReturn}) {
          hands_->key(key);
          std::this_thread::sleep_for(250ms);
        }
      });
  ASSERT_EQ(0u, first.code);
  EXPECT_TRUE(first.streams);
  ASSERT_FALSE(first.token.empty());
  client.close(cast);

  cast = client.createSession(kCast);
  ASSERT_EQ(0u, client.request(kCast, "SelectSources", cast, monitorPersisting(first.token)).code);
  const auto unchanged = hands_->changes();
  const auto second = client.request(kCast, "Start", cast, [](sd_bus_message*) {});
  EXPECT_EQ(0u, second.code);
  EXPECT_TRUE(second.streams);
  EXPECT_EQ(unchanged, hands_->changes()) << "a dialog came on the screen";
  client.close(cast);
}

// A bus without the portal (the desktop's private system bus, which starts no services).
TEST(PortalAbsentTest, NoPortalOnTheBusGivesNoDesktop) {
  MutterOptions withSystemBus;
  withSystemBus.systemBus = true;
  MutterSession desktop(withSystemBus);
  WAYLAND_SESSION_OR_SKIP(desktop);
  ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", desktop.systemBusAddress());
  std::vector<std::string> log;
  desktop::Options options;
  options.log = [&](const std::string& line) { log.push_back(line); };
  EXPECT_EQ(nullptr, wayland::openPortal(options));
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ("Desktop portal: org.freedesktop.portal.Desktop is not on the session bus.", log[0]);
}

TEST(PortalGrantTest, KeptPrivateAndOnlyAPrivatePlausibleOneIsBelieved) {
  const fs::path folder = fs::temp_directory_path() / ("portal-grant-" + std::to_string(getpid()));
  fs::remove_all(folder);
  const std::string file = (folder / "state" / "grant").string();
  const std::string grant = "0f5a7c1e-3b2d-4e6f-8a9b-1c2d3e4f5a6b";
  ASSERT_TRUE(wayland::PortalGrant::write(file, grant));
  struct stat info {};
  ASSERT_EQ(0, ::stat(file.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777u);
  ASSERT_EQ(0, ::stat((folder / "state").c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 0777u);
  EXPECT_EQ(grant, wayland::PortalGrant::read(file));

  ASSERT_TRUE(wayland::PortalGrant::write(file, "second-grant"));
  EXPECT_EQ("second-grant", wayland::PortalGrant::read(file));

  ::chmod(file.c_str(), 0644);  // others could have read or put it there
  EXPECT_EQ("", wayland::PortalGrant::read(file));
  ::chmod(file.c_str(), 0600);
  std::ofstream(file) << "not a grant; rm -rf /\n";
  EXPECT_EQ("", wayland::PortalGrant::read(file));
  EXPECT_FALSE(wayland::PortalGrant::write(file, "line\nbreak"));
  EXPECT_FALSE(wayland::PortalGrant::write(file, std::string(300, 'a')));
  fs::remove_all(folder);
}

}  // namespace
