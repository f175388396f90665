#include "ViewerSession.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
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
#include "base/ByteBuffer.hpp"
#include "base/Errors.hpp"
#include "relay/CloseCodes.hpp"
#include "relay/RelayLink.hpp"

extern char** environ;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How the session went: the bytes the computer sent, and the first reason it ended for.
struct Report {
  std::uint64_t bytes = 0;
  std::string reason;
  bool failed = false;  // the program then exits with status 1
};

// What the computer's side sent before any viewer attached is kept for the viewer; an RFB
// server says a few bytes before its client speaks, so this much means a hostile one.
constexpr std::size_t kMostBeforeViewer = 1 << 20;

// How the link ended when it delivered no more: the person's side closed it (perhaps with a
// reason), or the relay did for a fault, or the connection went without a word.
void linkEnded(const RelayLink& link, Report& report) {
  if (!report.reason.empty()) return;
  const auto code = link.closeCode();
  if (const auto said = link.closeReason()) {
    report.reason = "the computer ended it (" + *said + ")";
    report.failed = code != CloseCode::normal;
  } else if (code == CloseCode::normal) {
    report.reason = "the computer ended it";
  } else if (code) {
    report.reason = "the relay ended it (code " + std::to_string(*code) + ")";
    report.failed = true;
  } else {
    report.reason = "the connection to the relay was lost";
    report.failed = true;
  }
}

// The endpoint as /proc/net/tcp writes it: the address's four bytes as the kernel keeps them
// (network order, printed as a native number) and the port, in hexadecimal.
std::string procNetForm(const tcp::endpoint& endpoint) {
  const auto bytes = endpoint.address().to_v4().to_bytes();
  std::uint32_t address = 0;
  std::memcpy(&address, bytes.data(), 4);
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", address, endpoint.port());
  return text;
}

// The user who made the connecting end of a loopback connection to the bridge: its line in
// /proc/net/tcp has the peer's endpoint as local address and ours as remote, and names the
// socket's owner. None when it cannot be found.
std::optional<uid_t> connectingUser(const tcp::socket& socket) {
  boost::system::error_code error;
  const auto peer = socket.remote_endpoint(error);
  const auto local = error ? tcp::endpoint() : socket.local_endpoint(error);
  if (error || !peer.address().is_v4()) return std::nullopt;
  const std::string peerForm = procNetForm(peer), localForm = procNetForm(local);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues, timer, retransmits;
    unsigned long uid = 0;
    fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid;
    if (fields && from == peerForm && to == localForm) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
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

// A VNC viewer this program started, and where its messages go.
struct StartedViewer {
  pid_t pid = -1;
  std::string log;
};

// vncviewer on the bridge ("host::port" names a port rather than a display number), in a
// process group of its own: a Ctrl-C at the terminal is for this program, which then ends the
// session and the viewer with it. Its messages go to a file of their own, not the terminal.
std::optional<StartedViewer> startVncViewer(int port) {
  if (!onPath("vncviewer")) {
    std::fprintf(stderr, "vncviewer isn't installed; open 127.0.0.1:%d in any VNC viewer.\n", port);
    return std::nullopt;
  }
  const char* folder = std::getenv("TMPDIR");
  std::string log =
      std::string(folder && *folder ? folder : "/tmp") + "/quillmarch-vncviewer-XXXXXX";
  const int fd = ::mkostemp(log.data(), O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::string program = "vncviewer", address = "127.0.0.1::" + std::to_string(port);
  char* argv[] = {program.data(), address.data(), nullptr};
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (fd >= 0) ::close(fd);
  if (failed != 0) {
    std::fprintf(stderr, "vncviewer couldn't be started; open 127.0.0.1:%d in any VNC viewer.\n",
                 port);
    return std::nullopt;
  }
  if (fd >= 0) std::fprintf(stderr, "vncviewer's messages go to %s.\n", log.c_str());
  return StartedViewer{pid, fd >= 0 ? log : ""};
}

// Ends the viewer this program started (it would stay open on its "connection closed" note),
// and collects it when it has gone within a moment.
void stopVncViewer(const StartedViewer& viewer) {
  ::kill(viewer.pid, SIGTERM);
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (::waitpid(viewer.pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

asio::awaitable<int> serveSession(std::shared_ptr<RelayLink> link, PreparedSession prepared) {
  auto executor = co_await asio::this_coro::executor;
  const Clock::time_point start = Clock::now();
  const ServeOptions& options = prepared.options;
  tcp::acceptor& acceptor = *prepared.acceptor;
  const int port = acceptor.local_endpoint().port();
  Report report;
  tcp::socket socket(executor);
  std::optional<StartedViewer> started;

  // Everything ends together, whichever end goes first: the link, the bridge and its viewer.
  auto end = [&](std::string reason, bool failed) {
    if (report.reason.empty()) {
      report.reason = std::move(reason);
      report.failed = failed;
    }
    link->close();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    socket.close(ignored);
  };

  asio::signal_set signals(executor, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (!error) end("interrupted", false);
  });

  std::optional<SnapshotResult> snapshot;
  std::thread client;
  if (options.snapshot) {
    // The client blocks in libvncclient, so it runs beside the executor; once it has its
    // picture it ends the session from the executor's side.
    client = std::thread([&, file = *options.snapshot] {
      SnapshotTiming timing;
      if (options.snapshotAfter) timing.after = std::chrono::seconds(*options.snapshotAfter);
      SnapshotResult result = takeSnapshot(port, file, start, timing);
      asio::post(executor, [&, result = std::move(result)]() mutable {
        snapshot = std::move(result);
        end(snapshot->error.empty() ? "snapshot taken" : snapshot->error, !snapshot->error.empty());
      });
    });
  } else {
    say("bridge: 127.0.0.1:" + std::to_string(port));
    if (options.open) started = startVncViewer(port);
  }

  // The link is read from the start, with or without a viewer: its end is the session's.
  // Until a viewer is attached, what it delivers waits here.
  std::deque<ByteBuffer> waiting;
  std::size_t waitingBytes = 0;
  bool attached = false;
  auto down = [&]() -> asio::awaitable<void> {
    for (;;) {
      std::optional<ByteBuffer> chunk;
      try {
        chunk = co_await link->receiveData();
      } catch (...) {
        end("the connection was lost: " + describeError(std::current_exception()), true);
        co_return;
      }
      if (!chunk) {
        linkEnded(*link, report);
        end("", false);
        co_return;
      }
      report.bytes += chunk->size();
      if (!attached) {
        waitingBytes += chunk->size();
        waiting.push_back(std::move(*chunk));
        if (waitingBytes > kMostBeforeViewer) {
          end("the computer sent more than a viewer had asked for", true);
          co_return;
        }
        continue;
      }
      boost::system::error_code error;
      co_await asio::async_write(socket, asio::buffer(chunk->data(), chunk->size()),
                                 asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        end("the viewer disconnected", false);
        co_return;
      }
    }
  };
  auto up = [&]() -> asio::awaitable<void> {
    boost::system::error_code error;
    for (;;) {
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        end("the bridge stopped listening (" + error.message() + ")", true);
        co_return;
      }
      // Any local user can connect to a loopback port, and the bridge gives the computer's
      // desktop and keyboard to whoever does: only this user's own viewer is let in.
      const auto user = connectingUser(socket);
      if (user == ::getuid()) break;
      const std::string who = user ? "user " + std::to_string(*user) : "an unknown user";
      std::fprintf(stderr, "A connection to the bridge from %s was turned away.\n", who.c_str());
      socket.close(error);
    }
    acceptor.close(error);
    while (!waiting.empty()) {
      const ByteBuffer chunk = std::move(waiting.front());
      waiting.pop_front();
      waitingBytes -= chunk.size();
      co_await asio::async_write(socket, asio::buffer(chunk.data(), chunk.size()),
                                 asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        end("the viewer disconnected", false);
        co_return;
      }
    }
    attached = true;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      const std::size_t n = co_await socket.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        end("the viewer disconnected", false);
        co_return;
      }
      try {
        co_await link->sendData(std::span(buffer.data(), n));
      } catch (...) {
        end("the connection was lost: " + describeError(std::current_exception()), true);
        co_return;
      }
    }
  };
  auto [order, downError, upError] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, down(), asio::deferred),
          asio::co_spawn(executor, up(), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& error : {downError, upError}) {
    if (error) end("the session failed: " + describeError(error), true);
  }
  end("", false);
  if (report.reason.empty()) report.reason = "the session ended";
  signals.cancel();
  if (started) stopVncViewer(*started);
  if (client.joinable()) {
    // The bridge's end closed the client's connection, so it returns promptly; its result
    // arrives as a posted handler, run here.
    client.join();
    while (!snapshot) co_await asio::post(executor, asio::use_awaitable);
  }
  // The client hangs up once it has its picture, which the bridge may see first.
  if (snapshot) {
    report.reason = snapshot->error.empty() ? "snapshot taken" : snapshot->error;
    report.failed = !snapshot->error.empty();
  }
  if (snapshot && snapshot->error.empty()) {
    say("snapshot: " + *options.snapshot + " (" + std::to_string(snapshot->width) + "x" +
        std::to_string(snapshot->height) + ")");
  }
  if (snapshot && snapshot->firstCompleteFrame) {
    say("session: " + std::to_string(snapshot->frames) +
        (snapshot->frames == 1 ? " frame, " : " frames, ") + std::to_string(report.bytes) +
        " bytes, first complete frame after " +
        std::to_string(snapshot->firstCompleteFrame->count()) + " ms, taken after " +
        std::to_string(snapshot->taken.value_or(*snapshot->firstCompleteFrame).count()) + " ms");
  } else {
    // A bridge passes bytes without reading RFB, so it cannot tell frames apart.
    say("session: " + std::to_string(report.bytes) + " bytes");
  }
  say("session ended: " + report.reason);
  if (snapshot && !snapshot->error.empty()) throw ShareError(snapshot->error);
  co_return report.failed ? 1 : 0;
}
