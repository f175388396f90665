// Feeds arbitrary bytes to RfbServer as a viewer would. The server must end every session
// with a sentence or a normal end: no crash, no hang, no allocation sized by the viewer
// beyond the protocol's limits (run with -malloc_limit_mb to catch that). Some inputs start
// with a pixel format and an encoding list chosen by their first bytes, so the encoders
// (raw, zlib, Tight at every quality and compression level) meet screens of every kind.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "FuzzFormats.hpp"
#include "base/Bytes.hpp"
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

// A small screen that changes part of its picture on every capture, in content of every kind
// (noise, few colours, smooth shading, solid), and its size now and then.
class ChangingScreen : public ScreenSource {
 public:
  explicit ChangingScreen(std::uint32_t seed) : seed_(seed) {}

  FrameSize size() const override {
    return (captures_ / 3) % 2 ? FrameSize{64, 130} : FrameSize{100, 80};
  }
  bool capture(std::span<std::uint8_t> into, int width, int height) override {
    ++captures_;
    const std::size_t n = static_cast<std::size_t>(width) * height * 4;
    if (into.size() < n) return false;
    seed_ = seed_ * 1103515245u + 12345u;
    const int x0 = static_cast<int>(seed_ >> 8) % width,
              y0 = static_cast<int>(seed_ >> 16) % height;
    const int kind = static_cast<int>(seed_ >> 28) % 4;
    for (int y = y0; y < std::min(height, y0 + 40); ++y) {
      for (int x = x0; x < std::min(width, x0 + 50); ++x) {
        std::uint8_t* p = into.data() + (static_cast<std::size_t>(y) * width + x) * 4;
        const std::uint32_t noise =
            (static_cast<std::uint32_t>(x * 7919 + y * 104729) ^ seed_) * 2654435761u;
        const std::uint8_t v = kind == 0   ? static_cast<std::uint8_t>(noise >> 24)
                               : kind == 1 ? static_cast<std::uint8_t>((x / 3 + y / 5) % 3 * 100)
                               : kind == 2 ? static_cast<std::uint8_t>(x * 2 + y)
                                           : static_cast<std::uint8_t>(seed_);
        p[0] = v;
        p[1] = static_cast<std::uint8_t>(kind == 0 ? noise >> 16 : v / 2);
        p[2] = static_cast<std::uint8_t>(kind == 0 ? noise >> 8 : 255 - v);
      }
    }
    return true;
  }

 private:
  int captures_ = 0;
  std::uint32_t seed_;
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
  // Of those, some then set one of the pixel formats and list encodings with the quality and
  // compression levels the next bytes choose.
  if (size >= 2 && !bytes.empty() && (data[0] & 1) == 0) {
    const std::uint8_t choice = data[0];
    bytes.insert(bytes.end(), {rfb::kSetPixelFormat, 0, 0, 0});
    const auto wire = kFuzzFormats[(choice >> 1) % std::size(kFuzzFormats)].bytes();
    bytes.insert(bytes.end(), wire.begin(), wire.end());
    std::vector<std::int32_t> encodings;
    const int preferred = (choice >> 4) % 3;
    encodings.push_back(preferred == 0 ? rfb::kTight : preferred == 1 ? rfb::kZlib : rfb::kRaw);
    encodings.insert(encodings.end(), {rfb::kTight, rfb::kZlib, rfb::kDesktopSize, rfb::kLastRect});
    if (data[1] % 11 < 10) encodings.push_back(rfb::kQualityLevel0 + data[1] % 11);
    if ((data[1] >> 4) % 11 < 10) encodings.push_back(rfb::kCompressLevel0 + (data[1] >> 4) % 11);
    bytes.insert(bytes.end(), {rfb::kSetEncodings, 0});
    bytes::putBe16(bytes, static_cast<std::uint32_t>(encodings.size()));
    for (const auto e : encodings) bytes::putBe32(bytes, static_cast<std::uint32_t>(e));
    data += 2;
    size -= 2;
  }
  const std::uint32_t seed = size > 0 ? data[0] : 0;
  bytes.insert(bytes.end(), data, data + size);

  asio::io_context io;
  InputChannel channel(std::move(bytes));
  ChangingScreen screen(seed);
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
