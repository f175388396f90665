// The development server as scripts use it: started as a process, it prints where it listens,
// serves a standard VNC client the deterministic picture, and stops on SIGTERM.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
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

}  // namespace
