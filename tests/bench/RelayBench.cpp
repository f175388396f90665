// Sealed payload throughput from agent to viewer through the development relay, beside plain
// TCP loopback throughput in the same run. Payload goes in 256 KiB writes, the size of the RFB
// server's largest channel write.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "RelayServer.hpp"
#include "Tasks.hpp"
#include "Transfer.hpp"
#include "base/Async.hpp"
#include "relay/RelayLink.hpp"
#include "relay/ShareInvite.hpp"
#include "relay/ShareRelay.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kWrite = 262144;
// A whole multiple of kWrite, 64 writes of 256 KiB. The sender below writes whole pieces while the
// reader stops at exactly this count, so a size that is not a multiple would leave bytes in the
// socket for the next iteration.
constexpr std::size_t kTransfer = 16u << 20;

void BM_TcpLoopback(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket writer(io), reader(io);
  // The blocking connect can finish before accept is called, because the acceptor is already
  // listening and the kernel queues the connection.
  writer.connect(acceptor.local_endpoint());
  reader = acceptor.accept();
  const std::vector<std::uint8_t> piece(kWrite, 0x42);
  std::vector<std::uint8_t> sink(kWrite);
  for (auto _ : state) {
    auto send = [&]() -> asio::awaitable<void> {
      for (std::size_t sent = 0; sent < kTransfer; sent += kWrite) {
        co_await asio::async_write(writer, asio::buffer(piece), asio::use_awaitable);
      }
    };
    auto receive = [&]() -> asio::awaitable<void> {
      for (std::size_t got = 0; got < kTransfer;) {
        // A read returns whatever has arrived, at most one sink full, so the bytes are summed
        // rather than the reads counted.
        got += co_await reader.async_read_some(asio::buffer(sink), asio::use_awaitable);
      }
    };
    auto both = [&]() -> asio::awaitable<void> {
      // Sending runs beside receiving: awaited first, it could stall once the socket buffers were
      // full, with nobody reading.
      auto s = spawn(io, send());
      co_await receive();
    };
    runTask(io, both());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}

void BM_SealedThroughRelay(benchmark::State& state) {
  // The relay gets its own context and thread, while both clients share `io` on the benchmark's
  // thread.
  asio::io_context relayIo, io;
  RelayServerOptions options;
  options.accounts = {{"token", "Helper", "helper@example.com", "google"}};
  RelayServer relay(relayIo, options);
  relay.start();
  std::thread relayThread([&] { relayIo.run(); });
  const std::string site = relay.site();

  std::shared_ptr<RelayLink> agent, viewer;
  // The closure is a temporary that lives until runTask returns, so the coroutine's captures stay
  // valid throughout.
  runTask(io, [&]() -> asio::awaitable<void> {
    const ShareInvite invite =
        co_await ShareRelay::createInvite(site, "token", "Helper", std::nullopt);
    agent = co_await ShareRelay::connectAgent(site, "code=" + invite.code, "Bench", "1");
    viewer = co_await ShareRelay::connectViewer(site, invite);
    // Messages before "paired" are dropped; both sides must hear it before securing starts.
    while ((co_await agent->readMessage())["type"] != "paired") {
    }
    while ((co_await viewer->readMessage())["type"] != "paired") {
    }
  }());
  // Both sides are started before either is waited for, so that they can answer each other.
  auto a = spawn(io, agent->secureAsAgent(nullptr));
  auto v = spawn(io, viewer->secureAsViewer(std::nullopt));
  runUntil(io, [&] { return a->done && v->done; });

  transferThroughLink(state, io, *viewer,
                      [&](std::span<const std::uint8_t> bytes) { return agent->sendData(bytes); });
  agent->close();
  viewer->close();
  // Stopping makes run() return even with work pending; otherwise the join could wait forever.
  relayIo.stop();
  relayThread.join();
}

// Wall time is used because the relay's work is on another thread, which the default CPU time of
// the benchmark's thread would miss.
BENCHMARK(BM_TcpLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SealedThroughRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
