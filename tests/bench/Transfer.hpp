/*
 * Times a bulk transfer over a link: in each benchmark round a sending and a receiving coroutine
 * share one io_context, and the receiver's byte count decides when the round is over.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "Tasks.hpp"
#include "relay/RelayLink.hpp"

// One benchmark's rounds of sending 16 MiB in 256 KiB writes (the RFB server's largest
// channel write) through `write` while `receiver` takes them off its link.
inline void transferThroughLink(
    benchmark::State& state, boost::asio::io_context& io, RelayLink& receiver,
    const std::function<boost::asio::awaitable<void>(std::span<const std::uint8_t>)>& write) {
  constexpr std::size_t kWrite = 262144;
  // 16,777,216 bytes, exactly 64 writes; a size that kWrite does not divide would make the sender
  // overshoot.
  constexpr std::size_t kTransfer = 16u << 20;
  const std::vector<std::uint8_t> piece(kWrite, 0x42);
  for (auto _ : state) {
    // Named rather than temporary, because the coroutine reaches its captures through this
    // closure, which must outlive it.
    auto send = [&]() -> boost::asio::awaitable<void> {
      const std::span<const std::uint8_t> bytes(piece);
      for (std::size_t sent = 0; sent < kTransfer; sent += kWrite) co_await write(bytes);
    };
    auto receive = [&]() -> boost::asio::awaitable<void> {
      // Counts bytes, not chunks, so chunks need not match the writes in size.
      for (std::size_t got = 0; got < kTransfer;) {
        auto chunk = co_await receiver.receiveData();
        if (!chunk) throw std::runtime_error("the link ended");
        got += chunk->size();
      }
    };
    auto both = [&]() -> boost::asio::awaitable<void> {
      auto s = spawn(io, send());
      co_await receive();
    };
    runTask(io, both());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}
