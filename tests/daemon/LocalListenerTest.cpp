// The socket file: connecting to it, listening on it, and the peer check that decides who may
// stay connected. Sockets live in a temporary folder of the test's own.
#include "daemon/LocalListener.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/local/connect_pair.hpp>
#include <nlohmann/json.hpp>

#include "Process.hpp"
#include "Tasks.hpp"
#include "base/Errors.hpp"
#include "daemon/LocalSocket.hpp"
#include "daemon/PeerCheck.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Socket = asio::local::stream_protocol::socket;

namespace {

// A folder of the test's own for socket files.
class LocalSocketFiles : public ::testing::Test {
 protected:
  // The process ID in the folder name keeps test processes that run at the same time out of each
  // other's socket files. path is built from folder, so folder has to stay declared before it:
  // members are initialised in declaration order.
  LocalSocketFiles()
      : folder(fs::path(::testing::TempDir()) / ("qm-socket-" + std::to_string(::getpid()))),
        path(folder / "agent.sock") {
    // A folder left behind by an earlier process with the same ID would bring its old socket file
    // along, so it goes first.
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  ~LocalSocketFiles() override { fs::remove_all(folder); }

  // The description of the ShareError that connecting to `at` fails with.
  std::string connectFailure(const std::string& at) {
    // This text stays when connecting succeeds, so a caller that compares the result with an
    // expected description fails instead of passing by accident.
    std::string description = "(none)";
    try {
      runTask(io, [&]() -> asio::awaitable<void> { co_await LocalSocket::connect(at); }());
    } catch (const ShareError& e) {
      // Besides the description, a local failure must not be marked as the computer being
      // unavailable.
      EXPECT_FALSE(e.computerUnavailable());
      description = e.description();
    }
    return description;
  }

  asio::io_context io;
  fs::path folder;
  fs::path path;
};

// Four different causes have to end in the same description. The interesting ones are the last
// two, where a socket file exists and only the connection attempt itself shows that nobody will
// take it.
TEST_F(LocalSocketFiles, ConnectFailsWhenNoDaemonTakesTheConnection) {
  using Setup = std::function<std::shared_ptr<void>(const fs::path&)>;
  // A setup returns whatever must stay alive while the connection is tried, with its type erased,
  // or null when the file alone makes the case.
  const std::vector<std::pair<const char*, Setup>> cases = {
      {"nothing at the path", [](const fs::path&) { return nullptr; }},
      {"a plain file at the path",
       [](const fs::path& at) {
         std::ofstream(at) << "stale";
         return nullptr;
       }},
      {"a socket file nobody listens on",
       [this](const fs::path& at) {
         // This constructor opens, binds and listens. Destroying the acceptor at the end of the
         // lambda closes its descriptor but leaves the socket file in place, which is the state a
         // daemon that died leaves behind.
         Socket::protocol_type::acceptor gone(io, LocalSocket::address(at.string()));
         return nullptr;
       }},
      {"a listener whose queue is full",
       [this](const fs::path& at) {
         // The listener and the connection that fills its queue travel together: if either were
         // released early, the queue would no longer be full when connect is tried.
         auto full =
             std::make_shared<std::pair<Socket::protocol_type::acceptor, Socket>>(io, Socket(io));
         full->first.open();
         full->first.bind(LocalSocket::address(at.string()));
         // Linux still queues one pending connection with a backlog of 0. The connect on the next
         // line takes that one place without being accepted, so the attempt under test is the
         // second and finds no room.
         full->first.listen(0);
         full->second.connect(LocalSocket::address(at.string()));
         return std::shared_ptr<void>(full);
       }},
  };
  for (const auto& [name, setup] : cases) {
    // Binding to a path that already exists fails, so the file of the previous case has to go
    // before the next setup.
    fs::remove(path);
    const std::shared_ptr<void> keep = setup(path);
    EXPECT_EQ(connectFailure(path.string()), "the system helper isn't running") << name;
  }
}

TEST_F(LocalSocketFiles, ListeningReplacesAStaleFileWithASocketForEveryUser) {
  std::ofstream(path) << "stale";
  std::vector<std::string> logged;
  LocalListener listener(io.get_executor());
  ASSERT_TRUE(
      listener.listen(path.string(), [&](const std::string& line) { logged.push_back(line); }));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask keeps the permission bits and drops the file type. Connecting to a Unix socket needs
  // write permission on its file, so 0666 has to hold whatever umask the process runs with.
  EXPECT_EQ(info.st_mode & 07777, 0666u);
  EXPECT_TRUE(logged.empty());
}

TEST_F(LocalSocketFiles, ASocketThatCannotBeOpenedIsLoggedAndNothingIsAccepted) {
  std::vector<std::string> logged;
  LocalListener listener(io.get_executor());
  // The parent folder doesn't exist, so the open fails with ENOENT, the number expected in the log
  // line.
  const std::string nowhere = (folder / "missing" / "agent.sock").string();
  EXPECT_FALSE(listener.listen(nowhere, [&](const std::string& line) { logged.push_back(line); }));
  EXPECT_EQ(logged, std::vector<std::string>{"the local socket couldn't be opened (" +
                                             std::to_string(ENOENT) + ")"});
  int handed = 0;
  const LocalListener::Accepted count = [&](std::shared_ptr<LocalSocket>) { ++handed; };
  // After a failed listen the loop has to end by itself; one that went on waiting would keep
  // runTask from finishing normally.
  runTask(io, listener.acceptLoop(count));
  EXPECT_EQ(handed, 0);
}

TEST_F(LocalSocketFiles, OnlyThisProgramIsHandedOverOthersAreDroppedWithoutAWord) {
  LocalListener listener(io.get_executor());
  ASSERT_TRUE(listener.listen(path.string(), [](const std::string&) {}));
  std::vector<std::shared_ptr<LocalSocket>> accepted;
  const LocalListener::Accepted keep = [&](std::shared_ptr<LocalSocket> socket) {
    accepted.push_back(std::move(socket));
  };
  auto loop = spawn(io, listener.acceptLoop(keep));

  // The other program blocks until its connection ends, and that only happens while io runs the
  // accept loop. It is therefore waited for on a second thread while this one keeps io going.
  auto other = std::async(std::launch::async, [&] {
    return runToEnd({LOCAL_CONNECT, path.string()});
  });
  runUntil(io,
           [&] { return other.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // "closed" rather than "data" shows that not one byte was sent to the refused program before the
  // connection ended.
  EXPECT_EQ(other.get(), std::make_pair(std::string("closed\n"), 0));
  EXPECT_TRUE(accepted.empty());

  const nlohmann::json hello = {{"type", "hello"}, {"console", true}};
  const std::string at = path.string();
  // Declared outside the task so that the connection stays open after the task has ended.
  std::shared_ptr<LocalSocket> client;
  runTask(io, [&]() -> asio::awaitable<void> {
    client = co_await LocalSocket::connect(at);
    co_await client->send(hello);
  }());
  runUntil(io, [&] { return !accepted.empty(); });
  ASSERT_EQ(accepted.size(), 1u);
  std::optional<std::string> line;
  runTask(io, [&]() -> asio::awaitable<void> { line = co_await accepted[0]->readLine(); }());
  EXPECT_EQ(line, hello.dump());

  // The loop doesn't end while the socket is listening. It is cancelled and waited for here,
  // before the listener and the containers it works with go out of scope.
  loop->cancel.emit(asio::cancellation_type::terminal);
  runUntil(io, [&] { return loop->done; });
  EXPECT_TRUE(isCancellation(loop->error));
}

TEST_F(LocalSocketFiles, PeerCheckComparesTheResolvedExecutables) {
  const fs::path ownLink = folder / "agent";
  // The link's own path differs from the executable's, so the second case below passes only if
  // both sides are resolved before they are compared.
  fs::create_symlink(fs::canonical("/proc/self/exe"), ownLink);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  Socket ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  const int connected = ours.native_handle();
  // Both ends of the pair belong to this process, so in the first four cases the peer is this
  // program and only the path it is compared with changes. The pipe end is an open descriptor
  // without a peer, which has to give false rather than an error.
  const std::vector<std::tuple<const char*, int, fs::path, bool>> cases = {
      {"this program", connected, "/proc/self/exe", true},
      {"this program through a link", connected, ownLink, true},
      {"another program", connected, LOCAL_CONNECT, false},
      {"an executable that is not there", connected, folder / "missing", false},
      {"not a socket", pipeEnds[0], "/proc/self/exe", false},
  };
  for (const auto& [name, fd, own, expected] : cases) {
    EXPECT_EQ(peerCheck::isOurProgram(fd, own), expected) << name;
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

TEST_F(LocalSocketFiles, PeerCheckRefusesAPeerThatHasGone) {
  // The acceptor listens before the fork, so the child can connect at once, without waiting for
  // accept.
  Socket::protocol_type::acceptor acceptor(io, LocalSocket::address(path.string()));
  const auto address = LocalSocket::address(path.string());
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  // A copy of this program connects, then waits until the pipe closes.
  const pid_t child = ::fork();
  // The child closes its copy of the write end first; with that open, its read would never see the
  // end of the pipe. It leaves through _exit so that neither the remaining tests nor the fixture's
  // destructor, which deletes the folder, run a second time.
  if (child == 0) {
    ::close(hold[1]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    char byte;
    if (::connect(fd, address.data(), address.size()) == 0) (void)::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  ASSERT_GT(child, 0);
  // A deadline instead of a hang should the child never connect.
  pollfd waiting{acceptor.native_handle(), POLLIN, 0};
  // The limit is 20000 ms, so 20 seconds; the 1 expected back means that the one descriptor is
  // ready and accept won't block.
  ASSERT_EQ(::poll(&waiting, 1, 20000), 1);
  Socket accepted = acceptor.accept();
  EXPECT_TRUE(peerCheck::isOurProgram(accepted.native_handle()));
  // The kernel's record of who connected, bound to that process for as long as it lives.
  const auto peer = peerCheck::Peer::of(accepted.native_handle());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid(), child);
  EXPECT_EQ(peer->uid(), ::getuid());
  EXPECT_TRUE(peer->alive());
  ::close(hold[1]);
  // Closing the last write end lets the child's read return and the child exit. Waiting for it
  // also reaps it, so afterwards no process, not even a zombie, stands behind the recorded ID.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // The accepted socket is still open here and its record still names the child, so the refusals
  // below depend on noticing that the process has ended.
  EXPECT_FALSE(peerCheck::isOurProgram(accepted.native_handle()));
  EXPECT_FALSE(peer->alive()) << "its process ID may name another process now";
  EXPECT_FALSE(peerCheck::Peer::of(accepted.native_handle()));
}

}  // namespace
