#include "ViewerSession.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "SnapshotClient.hpp"
#include "TerminalText.hpp"
#include "base/Errors.hpp"
#include "relay/RelayLink.hpp"

extern char** environ;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct BridgeReport {
  std::uint64_t bytes = 0;  // computer to viewer, as the link delivered them
  std::string reason;
};

// One RFB viewer's TCP connection and the link, both ways, until either end goes. The side
// that ends first names the reason.
asio::awaitable<void> bridge(tcp::socket& socket, std::shared_ptr<RelayLink> link,
                             BridgeReport& report) {
  auto up = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      boost::system::error_code error;
      const std::size_t n = co_await socket.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        if (report.reason.empty()) report.reason = "the viewer disconnected";
        co_return;
      }
      co_await link->sendData(std::span(buffer.data(), n));
    }
  };
  auto down = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto chunk = co_await link->receiveData();
      if (!chunk) {
        if (report.reason.empty()) {
          const auto said = link->closeReason();
          report.reason = said ? "the computer ended it (" + *said + ")" : "the computer ended it";
        }
        co_return;
      }
      report.bytes += chunk->size();
      co_await asio::async_write(socket, asio::buffer(chunk->data(), chunk->size()),
                                 asio::use_awaitable);
    }
  };
  auto executor = co_await asio::this_coro::executor;
  auto [order, upError, downError] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, up(), asio::deferred),
          asio::co_spawn(executor, down(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::exception_ptr& first = order[0] == 0 ? upError : downError;
  if (first && report.reason.empty()) {
    report.reason = "the connection was lost: " + describeError(first);
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

tcp::acceptor listenOn(const asio::any_io_executor& executor, int port) {
  tcp::acceptor acceptor(executor);
  const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  boost::system::error_code error;
  acceptor.open(where.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(where, error);
  if (!error) acceptor.listen(1, error);
  if (error) {
    throw ShareError("This program couldn't listen on 127.0.0.1:" + std::to_string(port) + " (" +
                     error.message() + ").");
  }
  return acceptor;
}

// Whether `file` can be written, without leaving it behind when it did not exist.
void checkWritable(const std::string& file) {
  std::error_code error;
  const bool existed = std::filesystem::exists(file, error);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || std::filesystem::is_directory(file, error)) {
    if (fd >= 0) ::close(fd);
    throw ShareError("The snapshot couldn't be written to " + file + ".");
  }
  ::close(fd);
  if (!existed) ::unlink(file.c_str());
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "";
  for (std::size_t start = 0; start <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::filesystem::path candidate =
        std::filesystem::path(folders.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// vncviewer's own "host::port" form names a port rather than a display number.
void startVncViewer(int port) {
  if (!onPath("vncviewer")) {
    std::fprintf(stderr, "vncviewer isn't installed; open 127.0.0.1:%d in any VNC viewer.\n", port);
    return;
  }
  std::string program = "vncviewer", address = "127.0.0.1::" + std::to_string(port);
  char* argv[] = {program.data(), address.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "vncviewer couldn't be started; open 127.0.0.1:%d in any VNC viewer.\n",
                 port);
  }
}

}  // namespace

void say(const std::string& line) {
  // Lines carry texts from outside (names, reasons): none may bring its own line breaks or
  // terminal controls.
  std::fputs((TerminalText::printable(line, true) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

PreparedSession prepareSession(const asio::any_io_executor& executor, ServeOptions options) {
  if (options.snapshot) checkWritable(*options.snapshot);
  // The snapshot client uses a bridge of its own on a free port, which it alone knows.
  auto acceptor = std::make_unique<tcp::acceptor>(
      listenOn(executor, options.snapshot ? 0 : options.listen.value_or(0)));
  return {std::move(options), std::move(acceptor)};
}

asio::awaitable<void> serveSession(std::shared_ptr<RelayLink> link, PreparedSession prepared) {
  auto executor = co_await asio::this_coro::executor;
  const Clock::time_point start = Clock::now();
  const ServeOptions& options = prepared.options;
  tcp::acceptor& acceptor = *prepared.acceptor;
  const int port = acceptor.local_endpoint().port();
  BridgeReport report;

  asio::signal_set signals(executor, SIGINT, SIGTERM);
  signals.async_wait([&, link](const boost::system::error_code& error, int) {
    if (error) return;
    if (report.reason.empty()) report.reason = "interrupted";
    link->close();
    acceptor.close();
  });

  std::optional<SnapshotResult> snapshot;
  std::thread client;
  if (options.snapshot) {
    // The client blocks in libvncclient, so it runs beside the executor; once it has its
    // picture it ends the session from the executor's side.
    client = std::thread([&, file = *options.snapshot, link] {
      SnapshotResult result = takeSnapshot(port, file, start);
      asio::post(executor, [&, result = std::move(result), link]() mutable {
        snapshot = std::move(result);
        link->close();
        acceptor.close();
      });
    });
  } else {
    say("bridge: 127.0.0.1:" + std::to_string(port));
    if (options.open) startVncViewer(port);
  }

  tcp::socket socket(executor);
  boost::system::error_code accepted;
  co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, accepted));
  acceptor.close();
  if (!accepted) co_await bridge(socket, link, report);
  link->close();
  signals.cancel();
  if (client.joinable()) {
    // The bridge's end closed the client's connection, so it returns promptly; its result
    // arrives as a posted handler, run here.
    client.join();
    while (!snapshot) co_await asio::post(executor, asio::use_awaitable);
  }
  // The client hangs up once it has its picture, which the bridge may see first.
  if (snapshot) report.reason = snapshot->error.empty() ? "snapshot taken" : snapshot->error;
  if (snapshot && snapshot->error.empty()) {
    say("snapshot: " + *options.snapshot + " (" + std::to_string(snapshot->width) + "x" +
        std::to_string(snapshot->height) + ")");
  }
  if (snapshot && snapshot->firstCompleteFrame) {
    say("session: " + std::to_string(snapshot->frames) + " frames, " +
        std::to_string(report.bytes) + " bytes, first complete frame after " +
        std::to_string(snapshot->firstCompleteFrame->count()) + " ms");
  } else {
    // A bridge passes bytes without reading RFB, so it cannot tell frames apart.
    say("session: " + std::to_string(report.bytes) + " bytes");
  }
  say("session ended: " +
      (report.reason.empty() ? std::string("the session ended") : report.reason));
  if (snapshot && !snapshot->error.empty()) throw ShareError(snapshot->error);
}
