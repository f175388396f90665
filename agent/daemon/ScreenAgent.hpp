#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/AppPlatform.hpp"
#include "display/AgentDisplay.hpp"
#include "platform/DisplayModes.hpp"
#include "platform/InputPlatform.hpp"
#include "platform/Log.hpp"
#include "platform/ScreenPlatform.hpp"
#include "rfb/RfbServer.hpp"
#include "screen/MacScreen.hpp"

class LocalSocket;

struct ScreenAgentTiming {
  std::chrono::steady_clock::duration reconnect = std::chrono::seconds(3);
  std::chrono::steady_clock::duration consoleCheck = std::chrono::seconds(2);
  // The pause between the console watch ending and "ready", so no console line can follow it.
  std::chrono::steady_clock::duration readyPause = std::chrono::milliseconds(50);
  MacScreenTiming screen;
  RfbServerTiming rfb;
};

struct ScreenAgentDeps {
  // The strand that stands for the helper's main thread: every task of the model runs on it.
  boost::asio::any_io_executor executor;
  platform::ScreenPlatform& screen;
  platform::InputPlatform& input;
  platform::DisplayModes& modes;
  // The sharing bar, keeping awake and the computer's name.
  AppPlatform& app;
  platform::LogLine log;
  // Whether this process's login session is the one on the console.
  std::function<bool()> onScreen;
  std::filesystem::path socketPath;
  ScreenAgentTiming timing = {};
};

// The screen helper of one graphical session: keeps a control connection to the daemon,
// reports whether its session is on the console, and when the daemon hands it a session,
// captures this session's screen, shows the sharing bar and serves RFB over that same
// connection. A newer session always replaces an older one, which has released the screen
// before the newer touches it. Owned through a shared pointer; everything runs on its strand.
class ScreenAgentModel : public std::enable_shared_from_this<ScreenAgentModel> {
 public:
  using Deps = ScreenAgentDeps;
  using Timing = ScreenAgentTiming;

  static std::shared_ptr<ScreenAgentModel> create(Deps deps);

  // Connects to the daemon for ever: every 3 seconds until it answers, then again at once
  // whenever a control connection ends or is handed to a session.
  boost::asio::awaitable<void> run();

  // Serves one control connection until it ends or a session takes it over.
  boost::asio::awaitable<void> control(std::shared_ptr<LocalSocket> socket);

  // Whether a session runs now (for tests).
  bool sessionRunning() const { return current_ != nullptr; }

  // The session-on-console answer: the session's own key when the desktop has one, else true
  // exactly when no real user owns the console (the login screen sees itself this way).
  static bool onScreen(const std::optional<bool>& sessionKey, bool consoleHasUser);

 private:
  struct Session {
    std::shared_ptr<LocalSocket> socket;
    bool cancelled = false;
    bool finished = false;
    std::shared_ptr<void> done;  // OneShot<bool> resumed when the task has cleaned up
  };

  explicit ScreenAgentModel(Deps deps);

  boost::asio::awaitable<void> watchConsole(std::shared_ptr<LocalSocket> socket,
                                            std::shared_ptr<bool> stopped, bool reported);
  boost::asio::awaitable<void> start(std::shared_ptr<Session> session,
                                     std::shared_ptr<Session> previous, std::string who,
                                     std::optional<int> maxHeight,
                                     std::optional<AgentDisplay::Viewport> viewport);
  void endSession(const std::shared_ptr<Session>& session);

  Deps deps_;
  std::shared_ptr<Session> current_;
  std::shared_ptr<void> bar_;
};

// The session's "who", "maxHeight" and viewport from a "session" line, with the defaults and
// bounds a screen helper applies.
struct SessionRequest {
  std::string who;
  std::optional<int> maxHeight;
  std::optional<AgentDisplay::Viewport> viewport;
};
std::optional<SessionRequest> readSessionRequest(const std::string& line);
