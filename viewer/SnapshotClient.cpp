#include "SnapshotClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "PngFile.hpp"
#include "base/Errors.hpp"
#include "rfb/FrameDecoder.hpp"
#include "rfb/RfbError.hpp"
#include "rfb/RfbProtocol.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// What the updates have shown so far: which pixels they have painted. An update may cover
// the screen in several rectangles, or even in several messages, so a picture counts as
// complete only once every pixel has been painted since the size was last set.
struct Progress {
  std::vector<bool> painted;  // a bit a pixel: a large screen costs an eighth of its pixels
  int width = 0, height = 0;
  std::size_t remaining = 0;
  std::uint64_t frames = 0;
  bool complete = false;
  Clock::time_point completeAt, lastChange;  // the first complete picture, the last change since
  std::size_t fingerprint = 0;               // of the picture as the last update left it
};

// The largest screen taken: 8192x4320 pixels (an 8K display, or three 4K ones side by side),
// 135 MiB at 4 bytes a pixel; and no side longer than 16384 pixels.
static_assert(FrameDecoder::maxPixels == 8192ull * 4320ull && FrameDecoder::maxSide == 16384);

void paint(Progress& p, FrameSize size, const FrameArea& area) {
  if (p.width != size.width || p.height != size.height) {
    p.width = size.width;
    p.height = size.height;
    p.painted.assign(static_cast<std::size_t>(p.width) * p.height, false);
    p.remaining = p.painted.size();
    p.complete = false;
  }
  for (int row = std::max(0, area.y); row < std::min(p.height, area.y + area.height); ++row) {
    for (int column = std::max(0, area.x); column < std::min(p.width, area.x + area.width);
         ++column) {
      auto cell = p.painted[static_cast<std::size_t>(row) * p.width + column];
      if (!cell) {
        cell = true;
        --p.remaining;
      }
    }
  }
}

void finished(Progress& p, std::span<const std::uint8_t> framebuffer) {
  ++p.frames;
  if (p.width <= 0 || p.remaining != 0) return;
  // Whether the picture changed: a server may well repaint what did not.
  const std::size_t print = std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(framebuffer.data()), framebuffer.size()));
  const Clock::time_point now = Clock::now();
  if (!p.complete) {
    p.complete = true;
    p.completeAt = p.lastChange = now;
  } else if (print != p.fingerprint) {
    p.lastChange = now;
  }
  p.fingerprint = print;
}

// The session ended or broke off: the caller words what was missed.
struct Ended {};

// A blocking loopback connection with bounded waits.
class Connection {
 public:
  explicit Connection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw Ended{};
    }
  }
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) throw Ended{};
      at += static_cast<std::size_t>(n);
    }
  }

  // Appends what arrives within `wait` milliseconds to `into`; false when nothing did.
  bool receive(std::vector<std::uint8_t>& into, int wait) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, wait);
    if (ready < 0) throw Ended{};
    if (ready == 0) return false;
    const std::size_t at = into.size();
    into.resize(at + 65536);
    const ssize_t n = recv(fd_, into.data() + at, 65536, 0);
    into.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) throw Ended{};
    return true;
  }

  // Exactly `count` bytes, waiting as long as the session lasts.
  std::vector<std::uint8_t> read(std::size_t count) {
    std::vector<std::uint8_t> out;
    out.reserve(count);
    while (out.size() < count) {
      std::uint8_t chunk[4096];
      const ssize_t n = recv(fd_, chunk, std::min(sizeof chunk, count - out.size()), 0);
      if (n <= 0) throw Ended{};
      out.insert(out.end(), chunk, chunk + n);
    }
    return out;
  }

 private:
  int fd_;
};

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.insert(out.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}

std::vector<std::uint8_t> updateRequest(bool incremental, FrameSize size) {
  std::vector<std::uint8_t> m{rfb::kFramebufferUpdateRequest,
                              static_cast<std::uint8_t>(incremental ? 1 : 0)};
  put16(m, 0);
  put16(m, 0);
  put16(m, static_cast<unsigned>(size.width));
  put16(m, static_cast<unsigned>(size.height));
  return m;
}

// The length of the server message other than an update at the start of `buffered`, once it
// is all there. Every length is bounded: a clipboard of more than 16 MiB ends the session.
std::optional<std::size_t> otherMessageLength(const std::vector<std::uint8_t>& buffered) {
  switch (buffered[0]) {
    case 1:  // SetColourMapEntries
      if (buffered.size() < 6) return std::nullopt;
      return 6 + 6 * static_cast<std::size_t>(buffered[4] << 8 | buffered[5]);
    case 2:  // Bell
    case rfb::kEndOfContinuousUpdates:
      return 1;
    case rfb::kServerCutText: {
      if (buffered.size() < 8) return std::nullopt;
      const auto length = static_cast<std::int32_t>(be32(buffered, 4));
      const std::uint64_t size = length < 0 ? -static_cast<std::int64_t>(length) : length;
      if (size > (16u << 20)) throw Ended{};
      return 8 + size;
    }
    case rfb::kServerFence:
      if (buffered.size() < 9) return std::nullopt;
      if (buffered[8] > 64) throw Ended{};
      return 9 + static_cast<std::size_t>(buffered[8]);
    default:
      throw Ended{};
  }
}

std::string tooLargeError(FrameSize size) {
  return "The computer's screen (" + std::to_string(size.width) + "x" +
         std::to_string(size.height) + ") is larger than this program takes.";
}

// The framebuffer (32 bits, red at bit 16) as RGB bytes.
std::vector<std::uint8_t> rgbOf(std::span<const std::uint8_t> framebuffer) {
  const std::size_t pixels = framebuffer.size() / 4;
  std::vector<std::uint8_t> rgb(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    rgb[i * 3] = framebuffer[i * 4 + 2];
    rgb[i * 3 + 1] = framebuffer[i * 4 + 1];
    rgb[i * 3 + 2] = framebuffer[i * 4];
  }
  return rgb;
}

// The handshake up to ServerInit; returns the screen size announced.
FrameSize handshake(Connection& c) {
  const auto version = c.read(12);
  if (std::string(version.begin(), version.begin() + 8) != "RFB 003.") throw Ended{};
  c.send(std::vector<std::uint8_t>(rfb::kVersion.begin(), rfb::kVersion.end()));
  const auto count = c.read(1)[0];
  if (count == 0) throw Ended{};
  const auto types = c.read(count);
  if (std::find(types.begin(), types.end(), rfb::kSecurityNone) == types.end()) throw Ended{};
  c.send({rfb::kSecurityNone});
  if (be32(c.read(4), 0) != rfb::kSecurityResultOk) throw Ended{};
  c.send({1});  // ClientInit: shared
  const auto init = c.read(24);
  const std::uint32_t nameLength = be32(init, 20);
  if (nameLength > 65536) throw Ended{};
  c.read(nameLength);
  return {init[0] << 8 | init[1], init[2] << 8 | init[3]};
}

}  // namespace

SnapshotResult takeSnapshot(int port, const std::string& file, Clock::time_point start,
                            const SnapshotTiming& timing) {
  SnapshotResult result;
  Progress progress;
  std::unique_ptr<FrameDecoder> decoder;
  std::optional<Clock::time_point> firstComplete;
  try {
    Connection connection(port);
    FrameSize size;
    try {
      size = handshake(connection);
    } catch (const Ended&) {
      result.error = "The session ended before the computer's screen arrived.";
      return result;
    }
    try {
      // 8 bits a channel, 4 bytes a pixel: every colour exactly, whatever the screen's depth.
      decoder = std::make_unique<FrameDecoder>(size, PixelFormat{});
    } catch (const RfbError&) {
      result.error = tooLargeError(size);
      return result;
    }
    std::vector<std::uint8_t> message{rfb::kSetPixelFormat, 0, 0, 0};
    const auto format = PixelFormat{}.bytes();
    message.insert(message.end(), format.begin(), format.end());
    connection.send(message);
    // Tight first, lossless: no quality level is listed.
    const std::int32_t encodings[] = {rfb::kTight,    rfb::kZlib,        rfb::kRaw,
                                      rfb::kCopyRect, rfb::kDesktopSize, rfb::kLastRect};
    message = {rfb::kSetEncodings, 0};
    put16(message, std::size(encodings));
    for (const auto e : encodings) put32(message, static_cast<std::uint32_t>(e));
    connection.send(message);
    connection.send(updateRequest(false, size));

    std::vector<std::uint8_t> buffered;
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (progress.complete) {
        if (!firstComplete) firstComplete = now;
        const bool due = timing.after ? now - start >= *timing.after
                                      : now - progress.lastChange >= timing.settle ||
                                            now - progress.completeAt >= timing.longest;
        if (due) break;
      }
      // Short waits, so that the moment is not missed by much when nothing arrives.
      if (!connection.receive(buffered, 50)) continue;
      for (;;) {
        if (buffered.empty()) break;
        std::optional<std::size_t> length;
        if (buffered[0] == rfb::kFramebufferUpdate) {
          length = decoder->measure(buffered);
          if (!length) break;
          decoder->decode(std::span(buffered).first(*length));
          for (const FrameArea& area : decoder->paintedAreas()) {
            paint(progress, decoder->size(), area);
          }
          finished(progress, decoder->framebuffer());
          connection.send(updateRequest(true, decoder->size()));
        } else {
          length = otherMessageLength(buffered);
          if (!length || *length > buffered.size()) break;
        }
        buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(*length));
      }
    }
  } catch (const Ended&) {
    // A session that ends after a complete picture leaves its last one to save.
  } catch (const RfbError& e) {
    if (e.description() == "The computer's screen is larger than this program takes.") {
      result.frames = progress.frames;
      result.error = "The computer's screen is larger than this program takes.";
      return result;
    }
  }
  result.frames = progress.frames;
  if (!progress.complete || !decoder) {
    result.error = "The session ended before a complete picture of the screen arrived.";
    return result;
  }
  result.firstCompleteFrame = std::chrono::duration_cast<std::chrono::milliseconds>(
      firstComplete.value_or(Clock::now()) - start);
  result.taken = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  result.width = decoder->size().width;
  result.height = decoder->size().height;
  try {
    PngFile::write(file, result.width, result.height, rgbOf(decoder->framebuffer()));
  } catch (const ShareError& e) {
    result.error = e.description();
  }
  return result;
}
