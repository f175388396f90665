#include "daemon/AgentDaemon.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "app/AgentStartup.hpp"
#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "base/Timers.hpp"
#include "daemon/LocalListener.hpp"
#include "daemon/LocalSocket.hpp"
#include "installer/InstallerFiles.hpp"
#include "installer/MacInstaller.hpp"
#include "platform/UserTexts.hpp"
#include "platform/linux/LoginSession.hpp"
#include "relay/RelayLink.hpp"
#include "relay/ShareRelay.hpp"
#include "unattended/InstalledAgentFiles.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr const char* kScreenUnavailable = texts::screenUnavailable.data();

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Sends a last message whose delivery does not matter: the link is closed right after.
asio::awaitable<void> sendQuietly(RelayLink& link, const json& message) {
  try {
    co_await link.send(message);
  } catch (const std::exception&) {
  }
}

}  // namespace

std::shared_ptr<Daemon> Daemon::create(Deps deps) {
  return std::shared_ptr<Daemon>(new Daemon(std::move(deps)));
}

Daemon::Daemon(Deps deps)
    : deps_(std::move(deps)), gate_(deps_.config), site_(siteOf(deps_.config)) {
  gate_.setAnswerTimeout(deps_.timing.challengeTimeout);
}

Daemon::~Daemon() = default;

std::string Daemon::siteOf(const InstalledAgentConfig& config) {
  // parse_uri accepts only absolute URLs, which always carry a scheme.
  if (!config.site.empty() && boost::urls::parse_uri(config.site)) return config.site;
  return ShareRelay::defaultSite();
}

void Daemon::listen() {
  listener_ = std::make_shared<LocalListener>(deps_.executor);
  if (!listener_->listen(deps_.socketPath.string(), deps_.log)) return;
  std::weak_ptr<Daemon> weak = weak_from_this();
  LocalListener::Accepted accepted = [weak](std::shared_ptr<LocalSocket> socket) {
    if (const auto self = weak.lock()) self->accepted(std::move(socket));
  };
  asio::co_spawn(deps_.executor, listener_->acceptLoop(std::move(accepted)),
                 [listener = listener_](std::exception_ptr) {});
}

void Daemon::accepted(std::shared_ptr<LocalSocket> socket) {
  auto peer = peerCheck::Peer::of(socket->descriptor());
  // Gone already, or not a process this machine can name: nothing to hand a session to.
  if (!peer) return;
  auto provider = std::make_shared<ScreenProvider>();
  provider->socket = std::move(socket);
  provider->peer = std::make_shared<const peerCheck::Peer>(std::move(*peer));
  provider->connected = std::chrono::system_clock::now();
  providers_.push_back(provider);
  asio::co_spawn(deps_.executor, follow(provider), asio::detached);
}

asio::awaitable<void> Daemon::follow(Provider provider) {
  const auto self = shared_from_this();
  // A connection that says nothing only holds a descriptor: it is closed unless its hello
  // comes in time (a helper says it at once). After that, a helper may rightly stay quiet for
  // hours, and its closing is seen at once through the read below.
  std::weak_ptr<LocalSocket> weakSocket = provider->socket;
  async::Watchdog hello(deps_.executor, deps_.timing.helloTimeout, [weakSocket] {
    if (const auto socket = weakSocket.lock()) socket->close();
  });
  for (;;) {
    const std::optional<std::string> line = co_await provider->socket->readLine();
    if (!line) break;
    const auto message = jsonInput::object(*line, 65536);
    if (!message) continue;
    const auto type = jsonInput::text(*message, "type");
    if (type == "hello") hello.disarm();
    const auto console = message->find("console");
    if (console != message->end() && console->is_boolean())
      provider->onConsole = console->get<bool>();
    if (type == "ready") {
      // "ready" answers a session offer. Before one, it comes from a helper that is broken or
      // about to leave; kept, it would be handed the next session and end it at once.
      if (!provider->taken) break;
      provider->ready = true;
      if (provider->readyWaiter) provider->readyWaiter->resume(true);
      // From here on the connection belongs to the session's pumps.
      co_return;
    }
  }
  hello.disarm();
  provider->socket->close();
  std::erase(providers_, provider);
  provider->ready = false;
  if (provider->readyWaiter) provider->readyWaiter->resume(false);
}

asio::awaitable<bool> Daemon::waitUntilReady(Provider provider) {
  if (provider->ready) co_return *provider->ready;
  // A helper that never answers is closed, which ends its follow task with "not ready".
  async::Watchdog timer(deps_.executor, deps_.timing.readyTimeout,
                        [socket = provider->socket] { socket->close(); });
  provider->readyWaiter = std::make_shared<OneShot<bool>>(deps_.executor);
  const bool ready = co_await provider->readyWaiter->wait();
  timer.disarm();
  co_return ready;
}

std::optional<std::string> Daemon::consoleSessionOf(const ScreenProvider& provider) const {
  // Asked at each choice, not once at connection: the console changes hands when users switch.
  if (!deps_.controlGroupsOf) return std::nullopt;
  const peerCheck::Peer& peer = *provider.peer;
  auto session =
      loginSession::ofProcess(deps_.controlGroupsOf(peer.pid()), peer.uid(), deps_.loginState);
  // The process ID named the process that connected only while that process still exists.
  if (!session || !peer.alive()) return std::nullopt;
  if (!loginSession::isOnConsole(deps_.loginState, *session, peer.uid())) return std::nullopt;
  return session;
}

Daemon::Provider Daemon::takeProviderOnScreen() {
  Provider chosen;
  std::string chosenSession;
  for (const auto& p : providers_) {
    if (!p->onConsole || p->taken) continue;
    // Only a strictly later connection replaces the choice: the earliest wins a tie.
    if (chosen && !(p->connected > chosen->connected)) continue;
    auto session = consoleSessionOf(*p);
    if (!session) continue;
    chosen = p;
    chosenSession = std::move(*session);
  }
  if (!chosen) return nullptr;
  chosen->taken = true;
  chosen->loginWindow = loginSession::isLoginWindow(deps_.loginState, chosenSession);
  chosen->consoleSession = std::move(chosenSession);
  std::erase(providers_, chosen);
  return chosen;
}

asio::awaitable<void> Daemon::waitLoop() {
  const auto self = shared_from_this();
  deps_.log("waiting for Quillmarch");
  auto delay = deps_.timing.firstDelay;
  std::mt19937 random(std::random_device{}());
  for (;;) {
    std::exception_ptr failure;
    try {
      const std::string name = deps_.computerName();
      // The relay may ask the host to prove it holds the computer's key, so that nobody who
      // merely saw its public key can stand in for it.
      const auto staticKey = deps_.config.openStaticKey();
      auto link = co_await ShareRelay::connectHost(site_, deps_.config.hostId, deps_.config.secret,
                                                   name, deps_.version, &staticKey);
      delay = deps_.timing.firstDelay;
      for (;;) {
        // A host link that stays silent this long is taken for dead and replaced.
        async::Watchdog silence(deps_.executor, deps_.timing.silence, [link] { link->close(); });
        json message = co_await link->readMessage();
        silence.disarm();
        if (jsonInput::text(message, "type") == "paired") {
          // The session goes on by itself; a new host link lets further viewers in.
          asio::co_spawn(deps_.executor, session(std::move(message), link), asio::detached);
          break;
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    if (isCancellation(failure)) std::rethrow_exception(failure);
    deps_.log(ShareRelay::siteHostName(site_) + ": " + describeError(failure));
    const auto extra =
        (random() % 2 == 0) ? std::chrono::steady_clock::duration::zero() : deps_.timing.jitter;
    co_await async::sleepFor(delay + extra);
    delay = std::min(2 * delay, deps_.timing.longestDelay);
  }
}

asio::awaitable<void> Daemon::session(json paired, std::shared_ptr<RelayLink> link) {
  const auto self = shared_from_this();
  try {
    const auto staticKey = deps_.config.openStaticKey();
    co_await link->secureAsAgent(&staticKey);
  } catch (...) {
    deps_.log("a connection ended during the encryption handshake: " +
              describeError(std::current_exception()));
    link->close();
    co_return;
  }

  const bool someoneOnConsole = std::any_of(
      providers_.begin(), providers_.end(),
      [this](const Provider& p) { return p->onConsole && !p->taken && consoleSessionOf(*p); });
  if (!someoneOnConsole &&
      equalIgnoringCase(jsonInput::text(paired, "email").value_or(""), deps_.config.owner)) {
    const json denied = {{"type", "denied"}, {"reason", kScreenUnavailable}};
    co_await sendQuietly(*link, denied);
    link->close();
    co_return;
  }

  const UnattendedGate::Result result = co_await gate_.check(link, paired);
  if (!result.allowed) {
    deps_.log("refused " + result.email + ": " + result.reason);
    link->close();
    co_return;
  }
  if (result.action == "uninstall") {
    deps_.log(result.email + " removed unattended access");
    const json uninstalled = {{"type", "uninstalled"}, {"mac", result.uninstallMac}};
    co_await sendQuietly(*link, uninstalled);
    link->close();
    co_await async::sleepFor(deps_.timing.uninstallPause);
    deps_.exit(deps_.uninstall());
    co_return;
  }
  co_await share(result, link);
}

asio::awaitable<void> Daemon::share(const UnattendedGate::Result& result,
                                    std::shared_ptr<RelayLink> link) {
  const Provider provider = takeProviderOnScreen();
  if (!provider) {
    deps_.log("no screen helper on screen");
    link->close();
    co_return;
  }
  deps_.log("screen shared with " + result.email);
  deps_.log("screen helper: user " + std::to_string(provider->peer->uid()) + ", process " +
            std::to_string(provider->peer->pid()) + ", login session " + provider->consoleSession);

  json start = {{"type", "session"}, {"who", result.who.empty() ? result.email : result.who}};
  if (result.maxHeight) start["maxHeight"] = *result.maxHeight;
  if (result.viewport) {
    start["viewportWidth"] = result.viewport->width;
    start["viewportHeight"] = result.viewport->height;
  }
  bool taken = false;
  try {
    co_await provider->socket->send(start);
    taken = co_await waitUntilReady(provider);
  } catch (const std::exception&) {
    taken = false;
  }
  if (!taken) {
    deps_.log("the screen helper didn't take the session");
    link->close();
    provider->socket->close();
    co_return;
  }

  auto upDone = std::make_shared<OneShot<bool>>(deps_.executor);
  asio::co_spawn(deps_.executor, pumpUp(provider, link),
                 [upDone](std::exception_ptr) { upDone->resume(true); });
  const auto over = std::make_shared<bool>(false);
  if (provider->loginWindow) {
    asio::co_spawn(deps_.executor, followLoginWindow(provider, link, over), asio::detached);
  }
  for (;;) {
    std::optional<ByteBuffer> data;
    try {
      data = co_await link->receiveData();
    } catch (const std::exception&) {
      break;
    }
    if (!data) break;
    try {
      co_await provider->socket->write(std::span<const std::uint8_t>(data->data(), data->size()));
    } catch (const std::exception&) {
      break;
    }
  }
  *over = true;
  provider->socket->close();
  link->close();
  co_await upDone->wait();
  deps_.log("session ended");
}

asio::awaitable<void> Daemon::followLoginWindow(std::weak_ptr<ScreenProvider> weakProvider,
                                                std::weak_ptr<RelayLink> weakLink,
                                                std::shared_ptr<const bool> over) {
  const auto self = shared_from_this();
  for (;;) {
    co_await async::sleepFor(deps_.timing.loginWindowCheck);
    const auto provider = weakProvider.lock();
    const auto link = weakLink.lock();
    if (*over || !provider || !link) co_return;
    // A person who logs in at the window gets a session of their own, on another display; the
    // window's compositor, and its helper, stop drawing anything the screen shows.
    if (provider->peer->alive() &&
        loginSession::isOnConsole(deps_.loginState, provider->consoleSession,
                                  provider->peer->uid())) {
      continue;
    }
    deps_.log("the login window left the screen: its session ends");
    provider->socket->close();
    link->close();
    co_return;
  }
}

asio::awaitable<void> Daemon::pumpUp(Provider provider, std::shared_ptr<RelayLink> link) {
  for (;;) {
    // Bytes that arrived together with "ready" are the first of the stream.
    std::vector<std::uint8_t> bytes = provider->socket->takeBuffered();
    if (bytes.empty()) {
      auto chunk = co_await provider->socket->readChunk();
      if (!chunk) break;
      bytes = std::move(*chunk);
    }
    try {
      co_await link->sendData(bytes);
    } catch (const std::exception&) {
    }
  }
  link->close();
}

namespace AgentDaemon {

std::optional<std::chrono::milliseconds> retryDelay(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  long long ms = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (error != std::errc() || end != text.data() + text.size() || ms < 100 || ms > 60000) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
}

int run(const std::filesystem::path& root, const platform::LogLine& log,
        std::function<std::string()> computerName, std::function<int()> uninstall,
        std::chrono::steady_clock::duration notSetUpWait) {
  std::signal(SIGPIPE, SIG_IGN);
  const InstalledAgentFiles files(root);
  std::optional<InstalledAgentConfig> config;
  try {
    config = InstalledAgentConfig::decode(
        installerFiles::readBounded(files.resolve(InstalledAgentFiles::configPath), 65536));
  } catch (const std::exception&) {
  }
  asio::io_context io;
  if (!config || !config->isComplete()) {
    log("not set up (agent.json missing or incomplete): nothing to do");
    asio::co_spawn(io, async::sleepFor(notSetUpWait), asio::detached);
    io.run();
    return 2;
  }
  const std::filesystem::path executable = MacInstaller::executablePath();
  Daemon::Deps deps{
      .executor = io.get_executor(),
      .config = *config,
      .version = AgentStartup::version(MacInstaller::bundleOf(executable)),
      .log = log,
      .computerName = std::move(computerName),
      .uninstall = std::move(uninstall),
      // The removal is done; nothing of this process needs tidying.
      .exit =
          [](int status) {
            std::fflush(nullptr);
            ::_exit(status);
          },
      .socketPath = files.resolve(MacInstaller::kLocalSocket),
      // Under the daemon's own root, which only its root-started environment
      // sets, so that a test can stand a machine's whole login picture up in a
      // folder; "/" on every installed computer.
      .loginState = files.resolve("/run/systemd"),
      .controlGroupsOf = [proc = files.resolve("/proc")](
                             long pid) { return loginSession::controlGroupsOf(proc, pid); },
      .timing = {}};
  if (const auto delay = retryDelay(std::getenv(kRetryVariable))) {
    deps.timing.firstDelay = *delay;
    deps.timing.jitter = std::min<std::chrono::steady_clock::duration>(deps.timing.jitter, *delay);
  }
  auto daemon = Daemon::create(std::move(deps));
  daemon->listen();
  asio::co_spawn(io, daemon->waitLoop(), asio::detached);
  io.run();
  return 0;
}

}  // namespace AgentDaemon
