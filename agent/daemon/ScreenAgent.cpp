/*
 * Keeps a line to the daemon and turns that same connection into an RFB session on request. run
 * connects and passes each socket to control, which says hello, lets watchConsole report console
 * changes, and on a session line answers ready and spawns start. start then serves the connection
 * until its server ends, while run already connects again for the next request. The tasks share
 * current_ and bar_ without locks, so they must all run on deps_.executor.
 */
#include "daemon/ScreenAgent.hpp"

#include <climits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "base/OneShot.hpp"
#include "base/Timers.hpp"
#include "daemon/LocalSocket.hpp"
#include "platform/UserTexts.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// A JSON integer that fits an int, or none: a missing member, a fraction, a string and a number
// out of range all count as absent.
std::optional<int> intMember(const json& message, const char* name) {
  const auto it = message.find(name);
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, so these are compared as such:
  // 18446744073709551615 read as int64 would become -1 and pass the range check below.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
  }
  const auto value = it->get<std::int64_t>();
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

using Done = OneShot<bool>;

}  // namespace

std::optional<SessionRequest> readSessionRequest(const std::string& line) {
  const auto message = jsonInput::object(line, 65536);
  if (!message || jsonInput::text(*message, "type") != "session") return std::nullopt;
  SessionRequest request;
  request.who = jsonInput::text(*message, "who").value_or("Quillmarch");
  request.maxHeight = intMember(*message, "maxHeight");
  const auto width = intMember(*message, "viewportWidth");
  const auto height = intMember(*message, "viewportHeight");
  if (width && height) request.viewport = AgentDisplay::Viewport::make(*width, *height);
  return request;
}

bool ScreenAgentModel::onScreen(const std::optional<bool>& sessionKey, bool consoleHasUser) {
  if (sessionKey) return *sessionKey;
  return !consoleHasUser;
}

std::shared_ptr<ScreenAgentModel> ScreenAgentModel::create(Deps deps) {
  return std::shared_ptr<ScreenAgentModel>(new ScreenAgentModel(std::move(deps)));
}

ScreenAgentModel::ScreenAgentModel(Deps deps) : deps_(std::move(deps)) {}

asio::awaitable<void> ScreenAgentModel::run() {
  const auto self = shared_from_this();
  for (;;) {
    std::shared_ptr<LocalSocket> socket;
    try {
      const std::string path = deps_.socketPath.string();
      socket = co_await LocalSocket::connect(path);
    } catch (const ShareError&) {
      // The daemon is not there (yet): try again quietly.
    }
    // The wait stands here because co_await is not allowed in a catch handler; the null socket
    // carries the failure out of it.
    if (!socket) {
      co_await async::sleepFor(deps_.timing.reconnect);
      continue;
    }
    co_await control(socket);
  }
}

asio::awaitable<void> ScreenAgentModel::control(std::shared_ptr<LocalSocket> socket) {
  const auto self = shared_from_this();
  // The state sent in the hello is also the watch's starting point, so a change during the send is
  // still reported at the first check.
  bool console = deps_.onScreen();
  try {
    const json hello = {{"type", "hello"}, {"console", console}};
    co_await socket->send(hello);
  } catch (const std::exception&) {
    co_return;
  }
  // Shared because the watch may still be asleep when this coroutine has returned; it sees the
  // flag at its next wake-up.
  auto watchStopped = std::make_shared<bool>(false);
  asio::co_spawn(deps_.executor, watchConsole(socket, watchStopped, console), asio::detached);

  for (;;) {
    const std::optional<std::string> line = co_await socket->readLine();
    if (!line) break;
    auto request = readSessionRequest(*line);
    if (!request) continue;

    *watchStopped = true;
    co_await async::sleepFor(deps_.timing.readyPause);
    // Until ready has been sent, a running session is left untouched, so a failure here does not
    // end it.
    try {
      const json ready = {{"type", "ready"}};
      co_await socket->send(ready);
    } catch (const std::exception&) {
      co_return;
    }
    // Only RFB bytes are written on this connection from here on.
    std::shared_ptr<Session> previous = current_;
    if (previous) {
      // The flag stops a session that is still waiting or starting its screen; the close ends one
      // whose server is running.
      previous->cancelled = true;
      previous->socket->close();
    }
    auto session = std::make_shared<Session>();
    session->socket = socket;
    session->done = std::make_shared<Done>(deps_.executor);
    // Set before the task starts, so that yet another request finds and cancels this session. With
    // A running, B waits for A and C for B; B then wakes cancelled, closes and finishes, and only
    // then does C go on.
    current_ = session;
    asio::co_spawn(
        deps_.executor,
        start(session, previous, std::move(request->who), request->maxHeight, request->viewport),
        [session](std::exception_ptr) {
          // Runs whether start returns or throws, so a waiting successor is released in both
          // cases.
          session->finished = true;
          std::static_pointer_cast<Done>(session->done)->resume(true);
        });
    co_return;
  }
  *watchStopped = true;
}

asio::awaitable<void> ScreenAgentModel::watchConsole(std::shared_ptr<LocalSocket> socket,
                                                     std::shared_ptr<bool> stopped, bool reported) {
  const auto self = shared_from_this();
  for (;;) {
    co_await async::sleepFor(deps_.timing.consoleCheck);
    if (*stopped) co_return;
    const bool state = deps_.onScreen();
    if (state == reported) continue;
    try {
      const json change = {{"type", "console"}, {"console", state}};
      co_await socket->send(change);
    } catch (const std::exception&) {
    }
    reported = state;
  }
}

void ScreenAgentModel::endSession(const std::shared_ptr<Session>& session) {
  // A replaced session leaves both members alone, since current_ already belongs to its successor.
  if (current_ != session) return;
  bar_.reset();
  current_.reset();
}

asio::awaitable<void> ScreenAgentModel::start(std::shared_ptr<Session> session,
                                              std::shared_ptr<Session> previous, std::string who,
                                              std::optional<int> maxHeight,
                                              std::optional<AgentDisplay::Viewport> viewport) {
  const auto self = shared_from_this();
  // The newer session never touches the screen before the older one has let go of it.
  if (previous && !previous->finished) {
    co_await std::static_pointer_cast<Done>(previous->done)->wait();
  }
  auto& socket = *session->socket;
  if (session->cancelled) {
    socket.close();
    co_return;
  }
  // Takes down the bar of a replaced session, which endSession left in place.
  bar_.reset();

  auto screen = std::make_unique<MacScreen>(deps_.screen, deps_.input, deps_.modes, deps_.log,
                                            deps_.timing.screen);
  auto activity = deps_.app.keepAwake("Screen shared with Quillmarch");
  std::exception_ptr startFailure;
  try {
    co_await screen->start(maxHeight, viewport, true);
  } catch (...) {
    // Kept for later, as the refusal below has to co_await its send outside the handler.
    startFailure = std::current_exception();
  }
  if (startFailure || session->cancelled) {
    screen->stop();
    if (session->cancelled || isCancellation(startFailure)) {
      socket.close();
      if (current_ == session) current_.reset();
      co_return;
    }
    const std::string text = describeError(startFailure);
    deps_.log("screen capture refused: " + text);
    const std::string reason = MacScreen::screenPermissionDenied(startFailure, deps_.screen)
                                   ? std::string(texts::enableRecordingForHelper)
                                   : texts::captureFailed(text);
    try {
      co_await RfbServer::reject(socket, reason);
    } catch (const std::exception&) {
    }
    if (current_ == session) current_.reset();
    socket.close();
    co_return;
  }

  // The bar's Stop ends exactly this session: closing its socket ends the server below.
  std::weak_ptr<LocalSocket> weakSocket = session->socket;
  // The weak pointer keeps the bar from holding the socket open, and a Stop after the socket is
  // gone does nothing.
  bar_ = deps_.app.showSharingBar(who, [weakSocket] {
    if (const auto s = weakSocket.lock()) s->close();
  });
  // So does the desktop's own stop control, which reports from the capture's thread.
  screen->onDesktopEnded([executor = deps_.executor, weakSocket] {
    asio::post(executor, [weakSocket] {
      if (const auto s = weakSocket.lock()) s->close();
    });
  });
  std::string name = deps_.app.computerName();
  if (name.empty()) name = texts::unnamedComputer;
  try {
    RfbServer server(socket, *screen, *screen, name, deps_.timing.rfb);
    co_await server.run();
  } catch (const std::exception&) {
    // Any end of the server ends the session quietly; the daemon sees it through its pumps.
  }
  // The server is already destroyed here, before the screen it was given stops. The session counts
  // as finished only once this coroutine has ended, so a waiting successor starts after the stop.
  screen->releaseEverything();
  screen->stop();
  socket.close();
  endSession(session);
}
