#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/ByteBuffer.hpp"
#include "rfb/Deflater.hpp"
#include "rfb/PixelFormat.hpp"
#include "rfb/ScreenSource.hpp"

// Encodes areas of a captured frame as Tight rectangles for one RFB session: solid areas as
// fills, areas of few colours through the palette filter, smooth ones through the gradient
// filter, the rest as plain pixels, all through the session's four zlib streams; and, when
// the viewer asked for a JPEG quality level, areas of many colours as JPEG. Owned and called
// only by the session's update builder. The zlib streams and buffers live as long as the
// session, so a round allocates nothing once the sizes have settled.
class TightEncoder {
 public:
  // The largest rectangle sent: viewers keep one row of a rectangle for the gradient filter
  // and size their buffers for at most 64 KiB of uncompressed data.
  static constexpr int maxWidth = 2048;
  static constexpr int maxPixels = 16384;

  struct Options {
    std::optional<int> quality;        // JPEG quality level 0 to 9; none: lossless
    std::optional<int> compressLevel;  // 0 to 9; none: the default
  };

  TightEncoder();
  ~TightEncoder();
  TightEncoder(const TightEncoder&) = delete;
  TightEncoder& operator=(const TightEncoder&) = delete;

  // Appends rectangles covering `area` of `frame` (which must hold it) to `out`, in the
  // converter's format. Returns how many it appended and adds the bytes that follow their
  // headers to `payload`.
  int encode(const FrameView& frame, FrameArea area, const PixelConverter& converter,
             const Options& options, ByteBuffer& out, std::uint64_t& payload);

 private:
  struct Jpeg;

  void encodeRegion(FrameArea area);
  std::optional<FrameArea> findSolid(FrameArea area);
  bool sameColour(FrameArea area, std::uint32_t colour) const;
  void encodeFill(FrameArea area, std::uint32_t sourcePixel);
  void encodeSmall(FrameArea area);
  int countColours(int limit);
  int paletteIndex(std::uint32_t value) const;
  struct Smoothness {
    std::uint64_t predicted = 0, plain = 0;
    std::size_t sameAsLeft = 0;
  };
  Smoothness smoothness(std::size_t width) const;
  void sendMono(FrameArea area);
  void sendIndexed(FrameArea area);
  void sendGradient(FrameArea area);
  void sendCopy(FrameArea area);
  bool sendJpeg(FrameArea area);
  void sendRaw(FrameArea area);
  void sendData(FrameArea area, int stream, int filter, bool palette);
  void header(FrameArea area, std::int32_t encoding);
  std::uint8_t takeResets();
  void putPixel(std::uint32_t value);
  void putComponents(const std::array<std::uint32_t, 3>& c);
  std::array<std::uint32_t, 3> components(std::uint32_t value) const;

  // The session's state: the four streams, and resets the viewer still has to be told of.
  std::array<std::unique_ptr<Deflater>, 4> streams_;
  std::uint8_t pendingResets_ = 0;
  std::unique_ptr<Jpeg> jpeg_;

  // The call's inputs.
  FrameView view_;
  const PixelConverter* converter_ = nullptr;
  Options options_;
  ByteBuffer* out_ = nullptr;
  std::uint64_t* payload_ = nullptr;
  int count_ = 0;
  int level_ = 0;
  bool tpixel24_ = false;
  int bytesPerPixel_ = 4;
  std::array<int, 3> shifts_{};
  std::array<std::uint32_t, 3> maxima_{};

  // Reused buffers: pixels of one rectangle in the viewer's format and as values, the filtered
  // data, its compressed form, the solid-block grid of a region.
  ByteBuffer converted_;
  std::vector<std::uint32_t> values_;
  ByteBuffer data_;
  ByteBuffer zipped_;
  std::vector<std::uint32_t> grid_;
  // The palette of the rectangle being encoded, with an open-addressed index into it.
  std::array<std::uint32_t, 256> palette_{};
  int colours_ = 0;
  std::array<std::uint32_t, 512> slotValue_{};
  std::array<std::int16_t, 512> slotIndex_{};
};
