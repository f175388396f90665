// The snapshot client against RFB servers played by the test on loopback.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "SnapshotClient.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void put16(std::vector<std::uint8_t>& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xffff);
}

// A whole-screen zlib rectangle of black pixels at 4 bytes each, compressed a band at a time
// so that the test never holds the screen itself: about 1 MB for 16384x16384.
std::vector<std::uint8_t> blackScreenUpdate(int width, int height) {
  z_stream z{};
  deflateInit(&z, 1);
  const std::vector<std::uint8_t> band(static_cast<std::size_t>(width) * 4 * 64, 0);
  std::vector<std::uint8_t> packed;
  std::vector<std::uint8_t> chunk(1 << 16);
  for (int y = 0; y < height; y += 64) {
    const bool last = y + 64 >= height;
    z.next_in = const_cast<std::uint8_t*>(band.data());
    z.avail_in = static_cast<uInt>(static_cast<std::size_t>(width) * 4 * std::min(64, height - y));
    do {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      packed.insert(packed.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
    } while (z.avail_out == 0 || (last && z.avail_in > 0));
  }
  deflateEnd(&z);
  std::vector<std::uint8_t> out = {0, 0};
  put16(out, 1);
  put16(out, 0), put16(out, 0), put16(out, static_cast<unsigned>(width));
  put16(out, static_cast<unsigned>(height));
  put32(out, 6);  // zlib
  put32(out, static_cast<std::uint32_t>(packed.size()));
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

// An RFB 3.8 server without security that announces `width` x `height` and, once asked, sends
// one black whole-screen update. Ends when the client goes.
void hostileServer(tcp::acceptor& acceptor, int width, int height) {
  boost::system::error_code error;
  tcp::socket socket(acceptor.get_executor());
  acceptor.accept(socket, error);
  if (error) return;
  std::vector<std::uint8_t> scratch(64);
  asio::write(socket, asio::buffer(std::string("RFB 003.008\n")), error);
  asio::read(socket, asio::buffer(scratch.data(), 12), error);
  const std::uint8_t types[] = {1, 1};
  asio::write(socket, asio::buffer(types), error);
  asio::read(socket, asio::buffer(scratch.data(), 1), error);
  const std::uint8_t ok[] = {0, 0, 0, 0};
  asio::write(socket, asio::buffer(ok), error);
  asio::read(socket, asio::buffer(scratch.data(), 1), error);  // ClientInit
  std::vector<std::uint8_t> init;
  put16(init, static_cast<unsigned>(width));
  put16(init, static_cast<unsigned>(height));
  init.insert(init.end(), {32, 24, 0, 1});
  put16(init, 255), put16(init, 255), put16(init, 255);
  init.insert(init.end(), {16, 8, 0, 0, 0, 0});
  put32(init, 4);
  init.insert(init.end(), {'h', 'u', 'g', 'e'});
  asio::write(socket, asio::buffer(init), error);
  if (error) return;
  // The client's first messages (pixel format, encodings, a request) come before it reads.
  const std::size_t got = socket.read_some(asio::buffer(scratch), error);
  if (error || got == 0) return;
  asio::write(socket, asio::buffer(blackScreenUpdate(width, height)), error);
  while (!error) socket.read_some(asio::buffer(scratch), error);
}

// A computer may announce any screen size in a few bytes. The client runs in a child process
// so that its peak memory is its own (getrusage's maxrss), under an address-space cap that
// keeps an unbounded client from taking the machine.
TEST(SnapshotClient, AHostileHugeScreenIsRefusedWithoutItsMemory) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  std::thread server([&] { hostileServer(acceptor, 16384, 16384); });
  const std::string file = (std::filesystem::path(::testing::TempDir()) /
                            ("qm-huge-" + std::to_string(::getpid()) + ".png"))
                               .string();

  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit cap{std::uint64_t(3) << 30, std::uint64_t(3) << 30};
    ::setrlimit(RLIMIT_AS, &cap);
    const SnapshotResult result = takeSnapshot(port, file, std::chrono::steady_clock::now());
    ::_exit(result.error == "The computer's screen (16384x16384) is larger than this program takes."
                ? 0
                : 1);
  }
  int status = -1;
  rusage usage{};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  acceptor.close();
  server.join();
  const long peakMiB = usage.ru_maxrss / 1024;
  std::printf("snapshot client's peak memory against 16384x16384: %ld MiB\n", peakMiB);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_LT(peakMiB, 64);
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
