// Feeds relay link messages, in clear and sealed, to the link's readers as a hostile relay or
// peer would send them: the relay's first message and any message before the handshake, the
// other side's hello and the handshake steps, and sealed JSON messages and payload afterwards.
// Every input must end in a sentence or a normal end: no crash, no hang.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "FakeWebSocket.hpp"
#include "base/Errors.hpp"
#include "relay/RelayLink.hpp"

namespace asio = boost::asio;

namespace {

struct Frame {
  bool binary = false;
  bool secondKind = false;  // sealed: a payload record instead of a JSON one
  std::vector<std::uint8_t> bytes;
};

// Frames from the input: a flag byte, a two-byte length, then that many bytes.
std::vector<Frame> framesOf(const std::uint8_t* data, std::size_t size) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (at + 3 <= size && frames.size() < 64) {
    Frame frame;
    frame.binary = data[at] & 1;
    frame.secondKind = data[at] & 2;
    const std::size_t length = (std::size_t{data[at + 1]} << 8) | data[at + 2];
    at += 3;
    const std::size_t n = std::min(length, size - at);
    frame.bytes.assign(data + at, data + at + n);
    at += n;
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Reads until the link ends; returns normally whatever the reader says.
asio::awaitable<void> readAll(std::shared_ptr<RelayLink> link, bool alsoPayload) {
  for (int i = 0; i < 80; ++i) {
    try {
      if (alsoPayload && i % 2) {
        if (!co_await link->receiveData()) co_return;
      } else {
        co_await link->readMessage();
      }
    } catch (const ShareError&) {
      if (link->closeCode()) co_return;
    }
  }
}

void run(asio::io_context& io, asio::awaitable<void> task) {
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
    done = true;
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const ShareError&) {
    } catch (const Cancelled&) {
    } catch (const WebSocketEnded&) {
      // A send on a link the other side has already closed: passed on as it is, by design.
    }
    // Anything else escapes and is reported by the fuzzer.
  });
  while (!done && io.run_one() > 0) {
  }
  io.restart();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 4;
  const auto frames = framesOf(data + 1, size - 1);

  asio::io_context io;
  std::shared_ptr<FakeWebSocket> ours, theirs;
  std::tie(ours, theirs) = FakeWebSocket::pair(io.get_executor());
  auto link = std::make_shared<RelayLink>(ours, "relay.example");
  link->setHelloTimeout(std::chrono::milliseconds(5));

  if (mode == 3) {
    // A secured link: the other end is a real library end that then seals what the input says.
    auto peer = std::make_shared<RelayLink>(theirs, "relay.example");
    auto secureBoth = [&]() -> asio::awaitable<void> {
      co_spawn(io, peer->secureAsViewer(std::nullopt), asio::detached);
      co_await link->secureAsAgent(nullptr);
    };
    run(io, secureBoth());
    io.poll();  // the viewer's side finishes once the agent's reveal is in
    io.restart();
    if (!link->secured() || !peer->secured()) return 0;
    auto sendAll = [&]() -> asio::awaitable<void> {
      for (const auto& frame : frames) {
        if (frame.binary) {
          theirs->queue(true, ByteBuffer(frame.bytes.begin(), frame.bytes.end()));
        } else {
          co_await peer->sendSealed(frame.secondKind ? 2 : 1, frame.bytes);
        }
      }
      theirs->close(1000);
    };
    run(io, sendAll());
    run(io, readAll(link, true));
    return 0;
  }

  for (const auto& frame : frames) {
    theirs->queue(frame.binary, ByteBuffer(frame.bytes.begin(), frame.bytes.end()));
  }
  theirs->close(1000);
  switch (mode) {
    case 0:
      run(io, readAll(link, false));
      break;
    case 1:
      run(io, link->secureAsAgent(nullptr));
      break;
    default:
      run(io, link->secureAsViewer(std::string(32, 'a')));
      break;
  }
  return 0;
}
