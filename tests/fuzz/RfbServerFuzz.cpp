// Feeds arbitrary bytes to RfbServer as a viewer would. The server must end every session
// with a sentence or a normal end: no crash, no hang, no allocation sized by the viewer
// beyond the protocol's limits (run with -malloc_limit_mb to catch that).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/Errors.hpp"
#include "rfb/RfbProtocol.hpp"
#include "rfb/RfbServer.hpp"

namespace asio = boost::asio;

namespace {

// Reads come from the fuzz input; after it runs out the viewer stays silent for a few turns
// of the event loop (so the send task gets to answer requests), then hangs up.
class InputChannel : public ByteChannel {
 public:
  explicit InputChannel(std::vector<std::uint8_t> data) : data_(std::move(data)) {}

  asio::awaitable<std::vector<std::uint8_t>> read(std::size_t count) override {
    if (closed_) throw ChannelClosed();
    if (data_.size() - at_ < count) {
      for (int i = 0; i < 24 && !closed_; ++i) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      throw ChannelClosed();
    }
    std::vector<std::uint8_t> out(data_.begin() + at_, data_.begin() + at_ + count);
    at_ += count;
    co_return out;
  }

  asio::awaitable<void> write(std::span<const std::uint8_t> bytes) override {
    if (closed_) throw ChannelClosed();
    if (bytes.size() > RfbServer::maxWrite) std::abort();
    co_return;
  }

  void close() noexcept override { closed_ = true; }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t at_ = 0;
  bool closed_ = false;
};

// A small screen that changes its picture on every capture and its size now and then.
class ChangingScreen : public ScreenSource {
 public:
  FrameSize size() const override {
    return (captures_ / 3) % 2 ? FrameSize{64, 130} : FrameSize{100, 80};
  }
  bool capture(std::span<std::uint8_t> into, int width, int height) override {
    ++captures_;
    const std::size_t n = static_cast<std::size_t>(width) * height * 4;
    if (into.size() < n) return false;
    into[(captures_ * 4099) % n] ^= 0x5A;
    return true;
  }

 private:
  int captures_ = 0;
};

class NullInput : public InputSink {
 public:
  void pointer(int, int, std::uint8_t) override {}
  void key(std::uint32_t, bool) override {}
  void clipboard(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes;
  // Half the inputs start after a valid 3.8 handshake, so the fuzzer spends its time on the
  // client messages rather than on finding the version string.
  if (size > 0 && (data[0] & 1) == 0) {
    bytes.assign(rfb::kVersion.begin(), rfb::kVersion.end());
    bytes.push_back(rfb::kSecurityNone);
    bytes.push_back(1);  // ClientInit: shared
    ++data;
    --size;
  }
  bytes.insert(bytes.end(), data, data + size);

  asio::io_context io;
  InputChannel channel(std::move(bytes));
  ChangingScreen screen;
  NullInput input;
  RfbServer server(channel, screen, input, "fuzz",
                   RfbServer::Timing{std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  bool done = false;
  asio::co_spawn(io, server.run(), [&](std::exception_ptr error) {
    done = true;
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const RfbError&) {
    } catch (const ChannelClosed&) {
    }  // anything else escapes and fails the run
  });
  io.run();
  if (!done) std::abort();
  return 0;
}
