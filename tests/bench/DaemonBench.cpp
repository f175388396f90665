// RFB bytes from a screen helper to the owner's viewer through the daemon's upward pump (local
// socket, then the sealed relay link), to compare with the one-off path (the sealed link
// alone, relay_bench's BM_SealedThroughRelay) in the same run. The daemon runs on a thread of
// its own, as in its process.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "ConsoleLogin.hpp"
#include "RelayServer.hpp"
#include "Tasks.hpp"
#include "Transfer.hpp"
#include "base/Errors.hpp"
#include "base/Timers.hpp"
#include "daemon/AgentDaemon.hpp"
#include "daemon/LocalSocket.hpp"
#include "relay/RelayLink.hpp"
#include "unattended/Unattended.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// Relay and daemon each run their own context on their own thread, while io is driven from the
// benchmark's thread. Everything up to the helper's ready message is setup; the measured rounds
// happen in transferThroughLink.
void BM_DaemonPumpThroughRelay(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("qm-daemon-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Declared before the relay, daemon and links that use them, so they are destroyed after them.
  asio::io_context relayIo, daemonIo, io;
  RelayServerOptions options;
  options.accounts = {{"token", "Helper", "helper@example.com", "google"}};
  RelayServer relay(relayIo, options);
  relay.start();
  std::thread relayThread([&] { relayIo.run(); });
  const std::string site = relay.site();

  InstalledAgentConfig config =
      Unattended::newConfig(Unattended::makeVerifier("bench password"), "helper@example.com", "");
  config.site = site;
  // This process plays the screen helper in the console's login session.
  writeConsoleState(dir / "run/systemd");
  auto daemon = Daemon::create({.executor = daemonIo.get_executor(),
                                .config = config,
                                .version = "1",
                                .log = [](const std::string&) {},
                                .computerName = [] { return std::string("Bench"); },
                                .uninstall = [] { return 0; },
                                .exit = [](int) {},
                                .socketPath = dir / "agent.sock",
                                .loginState = dir / "run/systemd",
                                .controlGroupsOf =
                                    [self = ::getpid()](long pid) {
                                      // Only this process is reported as part of the console
                                      // session; any other process id gets an empty answer.
                                      return pid == self ? consoleControlGroups() : std::string();
                                    },
                                .timing = {}});
  // Posted so that listening and the wait loop start on the daemon's thread, once it runs the
  // context.
  asio::post(daemonIo, [&] {
    daemon->listen();
    asio::co_spawn(daemonIo, daemon->waitLoop(), asio::detached);
  });
  // Keeps run() from returning while the daemon has nothing pending.
  auto work = asio::make_work_guard(daemonIo);
  std::thread daemonThread([&] { daemonIo.run(); });

  // The screen helper on the console, and the owner's viewer admitted by the gate.
  std::shared_ptr<LocalSocket> helper;
  std::shared_ptr<RelayLink> viewer;
  // The coroutine reaches its captures through the lambda, a temporary that lives until this
  // statement ends, so it must finish within the runTask call.
  runTask(
      io,
      [&]() -> asio::awaitable<void> {
        const std::string path = (dir / "agent.sock").string();
        // The daemon starts listening on another thread, so early attempts may fail. The sleep
        // stands after the handler because co_await is not allowed inside a catch block.
        while (!helper) {
          try {
            helper = co_await LocalSocket::connect(path);
          } catch (const ShareError&) {
          }
          if (!helper) co_await async::sleepFor(std::chrono::milliseconds(20));
        }
        const json hello = {{"type", "hello"}, {"console", true}};
        co_await helper->send(hello);
        for (;;) {
          try {
            viewer = co_await Unattended::connectInstalled(site, "token", config.hostId,
                                                           "bench password", "Helper", "screen",
                                                           std::nullopt, std::nullopt);
            break;
          } catch (const ShareError& e) {
            // Only an unavailable computer is retried, as the daemon may not have reached the
            // relay yet; a wrong password, say, must end the benchmark.
            if (!e.computerUnavailable()) throw;
          }
          co_await async::sleepFor(std::chrono::milliseconds(20));
        }
        co_await helper->readLine();  // the session
        const json ready = {{"type", "ready"}};
        co_await helper->send(ready);
      }(),
      std::chrono::seconds(60));

  // Bytes go in at the helper's local socket and are expected at the viewer, so they cross the
  // daemon and then the relay.
  transferThroughLink(state, io, *viewer,
                      [&](std::span<const std::uint8_t> bytes) { return helper->write(bytes); });
  viewer->close();
  helper->close();
  work.reset();
  // Releasing the guard alone would not end run() while the wait loop has work pending, so the
  // context is stopped before the join.
  daemonIo.stop();
  daemonThread.join();
  relayIo.stop();
  relayThread.join();
  fs::remove_all(dir);
}

// Wall time is used because much of the work happens on the relay and daemon threads, which the
// main thread's CPU time would leave out.
BENCHMARK(BM_DaemonPumpThroughRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
