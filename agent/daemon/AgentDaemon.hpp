#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/OneShot.hpp"
#include "daemon/PeerCheck.hpp"
#include "platform/Log.hpp"
#include "unattended/InstalledAgentConfig.hpp"
#include "unattended/UnattendedGate.hpp"

class LocalSocket;
class LocalListener;
class RelayLink;

// The root service of an installed computer: keeps a host link to the relay so that viewers
// can reach it, secures each paired link with the computer's static key, lets the gate decide
// about the viewer, and then removes unattended access or hands the session to the screen
// helper on the console, pumping bytes between the viewer's link and that helper's local
// socket. Owned through a shared pointer; every task of it runs on its one executor (one
// thread), so its list of screen helpers needs no lock.
class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  struct Timing {
    std::chrono::steady_clock::duration readyTimeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration silence = std::chrono::seconds(90);
    std::chrono::steady_clock::duration firstDelay = std::chrono::seconds(2);
    std::chrono::steady_clock::duration longestDelay = std::chrono::seconds(60);
    // The random extra wait after a failure: 0 or this.
    std::chrono::steady_clock::duration jitter = std::chrono::seconds(1);
    std::chrono::steady_clock::duration uninstallPause = std::chrono::milliseconds(500);
    std::chrono::steady_clock::duration challengeTimeout = std::chrono::seconds(60);
    // A connection that has not said "hello" by then is closed: it only holds a descriptor.
    std::chrono::steady_clock::duration helloTimeout = std::chrono::seconds(10);
    // How often a session shown from the login window checks that the window is still on the
    // screen.
    std::chrono::steady_clock::duration loginWindowCheck = std::chrono::seconds(2);
  };

  struct Deps {
    boost::asio::any_io_executor executor;
    InstalledAgentConfig config;
    std::string version;
    platform::LogLine log;
    // The computer's name as viewers see it, asked at every connection attempt.
    std::function<std::string()> computerName;
    // Removes unattended access and returns its exit status; then `exit` ends the process.
    std::function<int()> uninstall;
    std::function<void(int status)> exit;
    // The local socket the screen helpers connect to.
    std::filesystem::path socketPath;
    // logind's state (normally /run/systemd), and the control groups of a process (the text of
    // its /proc/PID/cgroup): from these the daemon itself decides which screen helper is in
    // front of the screen, whatever a helper says. Without the second, no helper ever is.
    std::filesystem::path loginState;
    std::function<std::string(long pid)> controlGroupsOf;
    Timing timing;
  };

  static std::shared_ptr<Daemon> create(Deps deps);
  ~Daemon();

  // The site the daemon uses: the configuration's when it is a URL with a scheme, else the
  // built-in default.
  static std::string siteOf(const InstalledAgentConfig& config);

  // Opens the local socket and starts accepting screen helpers (once, at start).
  void listen();

  // Keeps the host link and starts a session for every pairing. Never returns.
  boost::asio::awaitable<void> waitLoop();

  // How many screen helpers are connected and not in a session (for tests).
  std::size_t providerCount() const { return providers_.size(); }

 private:
  struct ScreenProvider {
    std::shared_ptr<LocalSocket> socket;
    // The process that connected, as the kernel recorded it.
    std::shared_ptr<const peerCheck::Peer> peer;
    std::chrono::system_clock::time_point connected;
    // What the helper last said about itself: never enough on its own to be given a session.
    bool onConsole = false;
    bool taken = false;
    // The login session the daemon found it in when it was chosen, and whether that is the
    // display manager's login window.
    std::string consoleSession;
    bool loginWindow = false;
    std::optional<bool> ready;
    std::shared_ptr<OneShot<bool>> readyWaiter;
  };
  using Provider = std::shared_ptr<ScreenProvider>;

  explicit Daemon(Deps deps);

  void accepted(std::shared_ptr<LocalSocket> socket);
  boost::asio::awaitable<void> follow(Provider provider);
  boost::asio::awaitable<bool> waitUntilReady(Provider provider);
  // The login session of the provider's process when that is the one on the console's seat
  // and the process's user is that session's: the daemon's own finding from the connection's
  // credentials and logind's state.
  std::optional<std::string> consoleSessionOf(const ScreenProvider& provider) const;
  Provider takeProviderOnScreen();
  boost::asio::awaitable<void> session(nlohmann::json paired, std::shared_ptr<RelayLink> link);
  boost::asio::awaitable<void> share(const UnattendedGate::Result& result,
                                     std::shared_ptr<RelayLink> link);
  static boost::asio::awaitable<void> pumpUp(Provider provider, std::shared_ptr<RelayLink> link);
  // Ends a session shown from the login window once that window has left the screen (someone
  // logged in, or it closed), so that the person's own session takes the next one.
  boost::asio::awaitable<void> followLoginWindow(std::weak_ptr<ScreenProvider> provider,
                                                 std::weak_ptr<RelayLink> link,
                                                 std::shared_ptr<const bool> over);

  Deps deps_;
  UnattendedGate gate_;
  std::string site_;
  std::vector<Provider> providers_;
  std::shared_ptr<LocalListener> listener_;
};

// The `--daemon` mode: reads the installed configuration under `root`, then runs the daemon
// on this thread for ever. A missing or incomplete configuration is logged and, after
// `notSetUpWait`, ends the process with status 2.
namespace AgentDaemon {
// The daemon's first wait, in milliseconds, before it tries the relay again after losing it
// (then doubled up to a minute); read from the environment of the root-started daemon only,
// so that tests where a relay goes away need not wait seconds. Taken between 100 and 60000.
inline constexpr const char* kRetryVariable = "QUILLMARCH_DAEMON_RETRY_MS";
std::optional<std::chrono::milliseconds> retryDelay(const char* value);

int run(const std::filesystem::path& root, const platform::LogLine& log,
        std::function<std::string()> computerName, std::function<int()> uninstall,
        std::chrono::steady_clock::duration notSetUpWait = std::chrono::seconds(60));
}  // namespace AgentDaemon
