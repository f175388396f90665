#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>
#include <boost/asio/awaitable.hpp>

#include "ReferenceColour.hpp"
#include "base/Bytes.hpp"
#include "rfb/ByteChannel.hpp"
#include "rfb/PixelFormat.hpp"
#include "rfb/RfbProtocol.hpp"
#include "rfb/ScreenSource.hpp"

// The viewer's side of RFB, written independently of the server for tests: it speaks the
// protocol byte by byte, keeps one inflate stream for the whole session, and paints the
// rectangles it receives into its own framebuffer.
class TestViewer {
 public:
  struct Rect {
    int x, y, width, height;
    std::int32_t encoding;
    std::vector<std::uint8_t> pixels;  // decoded, in the viewer's format
  };

  static constexpr const char* kVersion = "RFB 003.008\n";

  explicit TestViewer(ByteChannel& channel) : channel_(channel) {
    if (inflateInit(&inflate_) != Z_OK) throw std::runtime_error("inflateInit");
  }
  ~TestViewer() { inflateEnd(&inflate_); }

  boost::asio::awaitable<void> send(std::vector<std::uint8_t> bytes) {
    co_await channel_.write(bytes);
  }

  // Full 3.8 handshake; returns the ServerInit size and keeps the name.
  boost::asio::awaitable<FrameSize> handshake() {
    auto version = co_await channel_.read(12);
    if (std::string(version.begin(), version.end()) != "RFB 003.008\n") {
      throw std::runtime_error("bad server version");
    }
    // (Byte lists are named before co_await: GCC 12 cannot keep a braced list's array alive
    // across a suspension.)
    const std::vector<std::uint8_t> ours(kVersion, kVersion + 12), one{1};
    co_await send(ours);
    auto types = co_await channel_.read(2);
    if (types[0] != 1 || types[1] != 1) throw std::runtime_error("bad security types");
    co_await send(one);
    auto result = co_await channel_.read(4);
    if (bytes::be32(result, 0) != 0) throw std::runtime_error("bad security result");
    co_await send(one);
    co_return co_await readServerInit();
  }

  boost::asio::awaitable<FrameSize> readServerInit() {
    auto init = co_await channel_.read(24);
    size_ = {bytes::be16(init, 0), bytes::be16(init, 2)};
    auto nameBytes = co_await channel_.read(bytes::be32(init, 20));
    name = std::string(nameBytes.begin(), nameBytes.end());
    framebuffer.assign(static_cast<std::size_t>(size_.width) * size_.height * bpp(), 0);
    co_return size_;
  }

  boost::asio::awaitable<void> setEncodings(const std::vector<std::int32_t>& encodings) {
    std::vector<std::uint8_t> m = {rfb::kSetEncodings, 0};
    bytes::putBe16(m, static_cast<std::uint32_t>(encodings.size()));
    for (auto e : encodings) bytes::putBe32(m, static_cast<std::uint32_t>(e));
    co_await send(std::move(m));
  }

  boost::asio::awaitable<void> setPixelFormat(const PixelFormat& wanted) {
    std::vector<std::uint8_t> m = {rfb::kSetPixelFormat, 0, 0, 0};
    auto wire = wanted.bytes();
    m.insert(m.end(), wire.begin(), wire.end());
    co_await send(std::move(m));
    format = wanted;
    framebuffer.assign(static_cast<std::size_t>(size_.width) * size_.height * bpp(), 0);
  }

  boost::asio::awaitable<void> request(bool incremental) {
    std::vector<std::uint8_t> m = {rfb::kFramebufferUpdateRequest,
                                   static_cast<std::uint8_t>(incremental ? 1 : 0)};
    bytes::putBe16(m, 0);
    bytes::putBe16(m, 0);
    bytes::putBe16(m, static_cast<std::uint32_t>(size_.width));
    bytes::putBe16(m, static_cast<std::uint32_t>(size_.height));
    co_await send(std::move(m));
  }

  // EnableContinuousUpdates: on for an area, or off.
  boost::asio::awaitable<void> enableContinuous(bool enable, FrameArea area) {
    std::vector<std::uint8_t> m = {rfb::kEnableContinuousUpdates,
                                   static_cast<std::uint8_t>(enable ? 1 : 0)};
    bytes::putBe16(m, static_cast<std::uint32_t>(area.x));
    bytes::putBe16(m, static_cast<std::uint32_t>(area.y));
    bytes::putBe16(m, static_cast<std::uint32_t>(area.width));
    bytes::putBe16(m, static_cast<std::uint32_t>(area.height));
    co_await send(std::move(m));
  }

  // A fence with these flags and payload (the length byte says the payload's size, whatever
  // it is, so tests can send an over-long one).
  boost::asio::awaitable<void> fence(std::uint32_t flags, std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> m = {rfb::kClientFence, 0, 0, 0};
    bytes::putBe32(m, flags);
    m.push_back(static_cast<std::uint8_t>(payload.size()));
    m.insert(m.end(), payload.begin(), payload.end());
    co_await send(std::move(m));
  }

  // One message from the server: an update (painted), the end of continuous updates, or a
  // fence.
  struct Message {
    std::uint8_t type = 0;
    std::vector<Rect> rects;
    std::uint32_t fenceFlags = 0;
    std::vector<std::uint8_t> payload;
  };

  boost::asio::awaitable<Message> readMessage() {
    Message m;
    m.type = (co_await channel_.read(1))[0];
    if (m.type == rfb::kFramebufferUpdate) {
      m.rects = co_await readRects();
    } else if (m.type == rfb::kServerFence) {
      auto head = co_await channel_.read(8);
      m.fenceFlags = bytes::be32(head, 3);
      if (head[7] > rfb::kMaxFencePayload) throw std::runtime_error("fence payload too long");
      m.payload = co_await channel_.read(head[7]);
    } else if (m.type != rfb::kEndOfContinuousUpdates) {
      throw std::runtime_error("unexpected message " + std::to_string(m.type));
    }
    co_return m;
  }

  // Reads one FramebufferUpdate, paints it and returns its rectangles.
  boost::asio::awaitable<std::vector<Rect>> readUpdate() {
    auto type = co_await channel_.read(1);
    if (type[0] != rfb::kFramebufferUpdate) throw std::runtime_error("not a FramebufferUpdate");
    co_return co_await readRects();
  }

  // The rest of a FramebufferUpdate after its type: painted, and its rectangles returned.
  boost::asio::awaitable<std::vector<Rect>> readRects() {
    auto head = co_await channel_.read(3);
    std::vector<Rect> rects;
    for (int i = 0, n = bytes::be16(head, 1); i < n; ++i) {
      auto h = co_await channel_.read(12);
      Rect r{bytes::be16(h, 0),
             bytes::be16(h, 2),
             bytes::be16(h, 4),
             bytes::be16(h, 6),
             static_cast<std::int32_t>(bytes::be32(h, 8)),
             {}};
      const std::size_t raw = static_cast<std::size_t>(r.width) * r.height * bpp();
      if (r.encoding == rfb::kRaw) {
        r.pixels = co_await channel_.read(raw);
      } else if (r.encoding == rfb::kZlib) {
        auto length = co_await channel_.read(4);
        auto compressed = co_await channel_.read(bytes::be32(length, 0));
        r.pixels = inflateAll(compressed, raw);
      } else if (r.encoding == rfb::kDesktopSize) {
        size_ = {r.width, r.height};
        framebuffer.assign(static_cast<std::size_t>(size_.width) * size_.height * bpp(), 0);
      } else {
        throw std::runtime_error("unexpected encoding");
      }
      paint(r);
      rects.push_back(std::move(r));
    }
    co_return rects;
  }

  // What the framebuffer should hold for a BGRA source frame.
  std::vector<std::uint8_t> expected(std::span<const std::uint8_t> source) const {
    return referencePixels(format, source);
  }

  FrameSize size() const { return size_; }
  int bpp() const { return format.bitsPerPixel / 8; }

  PixelFormat format;  // what this viewer asked for (the default until it asks)
  std::string name;
  std::vector<std::uint8_t> framebuffer;

 private:
  std::vector<std::uint8_t> inflateAll(std::span<const std::uint8_t> in, std::size_t expect) {
    std::vector<std::uint8_t> out(expect + 1);  // one spare byte shows an over-long rectangle
    inflate_.next_in = const_cast<Bytef*>(in.data());
    inflate_.avail_in = static_cast<uInt>(in.size());
    inflate_.next_out = out.data();
    inflate_.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&inflate_, Z_SYNC_FLUSH);
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || inflate_.avail_in != 0) {
      throw std::runtime_error("zlib data did not inflate");
    }
    out.resize(out.size() - inflate_.avail_out);
    if (out.size() != expect) throw std::runtime_error("zlib rectangle has the wrong size");
    return out;
  }

  void paint(const Rect& r) {
    if (r.pixels.empty()) return;
    const std::size_t b = static_cast<std::size_t>(bpp());
    for (int row = 0; row < r.height; ++row) {
      std::copy_n(
          r.pixels.begin() + static_cast<std::ptrdiff_t>(row * r.width * b), r.width * b,
          framebuffer.begin() + static_cast<std::ptrdiff_t>(((r.y + row) * size_.width + r.x) * b));
    }
  }

  ByteChannel& channel_;
  z_stream inflate_{};
  FrameSize size_;
};
