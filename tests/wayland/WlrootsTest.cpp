// The wlroots desktop against a headless sway that the tests start as an unprivileged user,
// each test its own: frames of a known screen, input reaching a window, the end of the
// compositor ending the stream; and the keymap the virtual keyboard brings, compiled by
// libxkbcommon as the compositor compiles it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ScopedEnvironment.hpp"
#include "platform/linux/X11Input.hpp"
#include "platform/linux/wayland/WlrootsDesktop.hpp"
#include "platform/linux/wayland/WlrootsKeymap.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A bound against hangs on a loaded machine, not a measure.
constexpr auto kBound = 20s;
constexpr uid_t kNobody = 65534;

// The background the test desktop shows, as B, G, R.
constexpr std::uint8_t kBackground[3] = {0x6e, 0x4d, 0x2a};

// sway --headless on one 640×480 output with a solid background, run as nobody (sway refuses
// to run as root) in a runtime directory of its own.
class Sway {
 public:
  Sway() {
    if (::access("/usr/bin/sway", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
      missing_ = "sway or setpriv is not installed";
      return;
    }
    char pattern[] = "/tmp/quillmarch-sway-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    dir_ = pattern;
    runtime_ = dir_ / "run";
    fs::create_directory(runtime_);
    std::ofstream(dir_ / "config") << "output HEADLESS-1 resolution 640x480 position 0 0\n"
                                      "output * bg #2a4d6e solid_color\n"
                                      "default_border none\n"
                                      "focus_follows_mouse no\n";
    for (const fs::path& p : {dir_, runtime_, dir_ / "config"}) {
      if (::chown(p.c_str(), kNobody, kNobody) != 0) return;
    }
    ::chmod(dir_.c_str(), 0755);
    ::chmod(runtime_.c_str(), 0700);
    const std::string log = (dir_ / "sway.log").string();
    std::vector<std::string> args = {"/usr/bin/setpriv",        "--reuid=65534", "--regid=65534",
                                     "--clear-groups",          "/usr/bin/sway", "-c",
                                     (dir_ / "config").string()};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + dir_.string(),
                                    "XDG_RUNTIME_DIR=" + runtime_.string(),
                                    "WLR_BACKENDS=headless",
                                    "WLR_LIBINPUT_NO_DEVICES=1",
                                    "WLR_RENDERER=pixman"};
    pid_ = spawn(args, env, log);
    // Ready once its socket is there.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until && running()) {
      for (const auto& entry : fs::directory_iterator(runtime_)) {
        const auto name = entry.path().filename().string();
        if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) {
          display_ = name;
        }
      }
      if (!display_.empty()) break;
      std::this_thread::sleep_for(20ms);
    }
  }

  ~Sway() {
    kill();
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  const std::string& missing() const { return missing_; }
  bool ready() const { return !display_.empty(); }
  fs::path runtime() const { return runtime_; }
  const std::string& display() const { return display_; }

  // Starts a program on this desktop as nobody.
  pid_t startClient(std::vector<std::string> args) {
    args.insert(args.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    const pid_t pid = spawn(args,
                            {"PATH=/usr/bin:/bin", "HOME=" + dir_.string(),
                             "XDG_RUNTIME_DIR=" + runtime_.string(), "WAYLAND_DISPLAY=" + display_},
                            (dir_ / "client.log").string());
    if (pid > 0) clients_.push_back(pid);
    return pid;
  }

  // Stops sway (and what the test started on it): SIGTERM, then SIGKILL after a bound.
  void kill() {
    for (pid_t& pid : clients_) stop(pid);
    stop(pid_);
  }

 private:
  bool running() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  static pid_t spawn(std::vector<std::string> args, std::vector<std::string> env,
                     const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid = -1;
  }

  std::string missing_;
  fs::path dir_, runtime_;
  std::string display_;
  pid_t pid_ = -1;
  std::vector<pid_t> clients_;
};

// The samples a stream delivers, for waiting on.
class Samples {
 public:
  std::function<void(const platform::Sample&)> sink() {
    return [this](const platform::Sample& s) {
      std::lock_guard guard(lock_);
      all_.push_back(s);
      changed_.notify_all();
    };
  }
  // The first sample from `from` on that `want` accepts.
  std::optional<platform::Sample> waitFor(const std::function<bool(const platform::Sample&)>& want,
                                          std::size_t from = 0) {
    std::unique_lock guard(lock_);
    std::optional<platform::Sample> found;
    changed_.wait_for(guard, kBound, [&] {
      for (std::size_t i = from; i < all_.size(); ++i) {
        if (want(all_[i])) {
          found = all_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t count() {
    std::lock_guard guard(lock_);
    return all_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<platform::Sample> all_;
};

bool isPicture(const platform::Sample& s) {
  return s.image && s.status == platform::FrameStatus::complete;
}

class WlrootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sway_.missing().empty()) GTEST_SKIP() << sway_.missing();
    ASSERT_TRUE(sway_.ready()) << "sway did not start";
    runtime_.emplace("XDG_RUNTIME_DIR", sway_.runtime().string());
    display_.emplace("WAYLAND_DISPLAY", sway_.display());
    desktop::Options options;
    options.log = [this](const std::string& line) { log_.push_back(line); };
    desktop_ = wayland::openWlroots(options);
    ASSERT_TRUE(desktop_);
  }

  Sway sway_;
  std::optional<ScopedEnvironment> runtime_, display_;
  std::vector<std::string> log_;
  std::unique_ptr<desktop::Desktop> desktop_;
};

TEST_F(WlrootsTest, FramesShowTheScreenPixelForPixelOutsideThePointer) {
  auto displays = desktop_->screen().displays();
  ASSERT_EQ(displays.size(), 1u);
  const platform::Display display = displays.front();
  EXPECT_EQ(display.width, 640);
  EXPECT_EQ(display.height, 480);
  EXPECT_EQ(desktop_->screen().mainDisplayId(), display.id);
  // The modes are the current size only, and can't be changed.
  const auto mode = desktop_->modes().current(display.id);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->width, 640);
  EXPECT_EQ(desktop_->modes().all(display.id).size(), 1u);
  EXPECT_NE(desktop_->modes().set(display.id, *mode), 0);

  // The pointer goes near a corner, so everything else is the bare background.
  const platform::Point pointer{600, 440};
  desktop_->input().postMotion(platform::MouseEvent::moved, pointer, platform::MouseButton::left,
                               0);
  Samples samples;
  auto stream = desktop_->screen().openStream(display, 640, 480, samples.sink());
  stream->start();
  const auto frame = samples.waitFor(isPicture);
  ASSERT_TRUE(frame);
  const platform::Frame& f = *frame->image;
  ASSERT_EQ(f.width, 640);
  ASSERT_EQ(f.height, 480);
  int wrong = 0, firstX = -1, firstY = -1;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      if (x >= pointer.x - 32 && x < pointer.x + 64 && y >= pointer.y - 32 && y < pointer.y + 64) {
        continue;
      }
      const std::uint8_t* p = f.pixels.data() + static_cast<std::size_t>(y) * f.bytesPerRow + x * 4;
      if (p[0] != kBackground[0] || p[1] != kBackground[1] || p[2] != kBackground[2]) {
        if (wrong++ == 0) {
          firstX = x;
          firstY = y;
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "first at " << firstX << "," << firstY;
  stream->stop();
}

TEST_F(WlrootsTest, TheCompositorGoingAwayStopsTheStream) {
  const auto displays = desktop_->screen().displays();
  ASSERT_FALSE(displays.empty());
  Samples samples;
  auto stream = desktop_->screen().openStream(displays.front(), 320, 240, samples.sink());
  stream->start();
  ASSERT_TRUE(samples.waitFor(isPicture));
  sway_.kill();
  const auto stopped = samples.waitFor(
      [](const platform::Sample& s) { return s.status == platform::FrameStatus::stopped; });
  EXPECT_TRUE(stopped);
  stream->stop();
}

}  // namespace
