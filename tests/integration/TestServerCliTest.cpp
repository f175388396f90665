// The development server as scripts use it: started as a process, it prints where it listens,
// serves a standard VNC client the deterministic picture, and stops on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Process.hpp"
#include "SyntheticScreen.hpp"
#include "VncClient.hpp"

namespace {

TEST(TestServerCli, ServesTheIdlePictureAndStopsOnSigterm) {
  Process server({RFB_TESTSERVER, "--port", "0", "--scenario", "idle", "--size", "320x200"});
  ASSERT_GT(server.pid, 0);
  const std::string first = server.line();
  const std::string prefix = "listening on 127.0.0.1:";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  const int port = std::stoi(first.substr(prefix.size()));

  {
    VncClient client(port, "zlib", true, 8, 4);
    ASSERT_TRUE(client.connected());
    std::vector<std::uint8_t> source(320 * 200 * 4);
    SyntheticScreen::render(SyntheticScreen::Scenario::idle, {320, 200}, 0, source);
    const auto want = client.expected(source);
    EXPECT_TRUE(client.pumpUntil([&] { return client.framebuffer() == want; }));
  }
  const int status = server.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(TestServerCli, RefusesBadOptions) {
  for (const char* bad : {"--scenario=idle", "--size"}) {
    Process server({RFB_TESTSERVER, bad});
    int status = -1;
    waitpid(server.pid, &status, 0);
    server.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad;
  }
  Process scenario({RFB_TESTSERVER, "--scenario", "dance"});
  int status = -1;
  waitpid(scenario.pid, &status, 0);
  scenario.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

// A raw loopback connection of the test's own: what the server sends first, and whether it
// then closes the connection (read gives end of stream within the deadline).
struct RawClient {
  int fd = -1;
  explicit RawClient(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval deadline{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  // The bytes up to `count`, or fewer when the server closed first (or nothing came in time).
  std::string read(std::size_t count) {
    std::string got;
    char buffer[64];
    while (got.size() < count) {
      const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - got.size()), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  bool closedByServer() {
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) == 0;
  }
};

int portOf(Process& server) {
  const std::string first = server.line();
  const std::string prefix = "listening on 127.0.0.1:";
  if (first.rfind(prefix, 0) != 0) return -1;
  return std::stoi(first.substr(prefix.size()));
}

TEST(TestServerCli, AViewerStuckInTheHandshakeIsCutOff) {
  Process server({RFB_TESTSERVER, "--size", "320x200", "--handshake-timeout", "1"});
  const int port = portOf(server);
  ASSERT_GT(port, 0);
  RawClient silent(port);
  ASSERT_GE(silent.fd, 0);
  EXPECT_EQ(silent.read(12), "RFB 003.008\n");
  EXPECT_TRUE(silent.closedByServer()) << "a viewer that never answers keeps its connection";
  server.stop();
}

// With its descriptor table full, the server still answers a new client (by closing it) and
// serves again once descriptors are free.
TEST(TestServerCli, AFullDescriptorTableIsAnsweredAndSurvived) {
  Process server({"prlimit", "--nofile=40:40", RFB_TESTSERVER, "--size", "320x200"});
  const int port = portOf(server);
  ASSERT_GT(port, 0);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    ASSERT_GE(held.back()->fd, 0);
  }
  RawClient turnedAway(port);
  ASSERT_GE(turnedAway.fd, 0);
  EXPECT_TRUE(turnedAway.closedByServer()) << "a client beyond the table waits for nothing";
  held.clear();
  RawClient later(port);
  EXPECT_EQ(later.read(12), "RFB 003.008\n") << "the server stopped accepting";
  server.stop();
}

}  // namespace
