/*
 * Turns FramebufferUpdate messages into pixels in two passes over the same bytes. One template,
 * walk, serves both: measure runs it to find where a message ends and changes no member, while
 * decode runs it again to inflate, convert and paint. Both read through Reader, so they advance
 * over identical fields and must stay in step when an encoding changes. Tight, zlib, JPEG and
 * CopyRect data is first turned into a full block of pixels in the viewer's format and then handed
 * to paint, the one place that writes rectangles to the framebuffer. The compression streams carry
 * state between rectangles, so messages must be decoded once each and in order.
 */
#include "rfb/FrameDecoder.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <zlib.h>

#include "rfb/RfbError.hpp"
#include "rfb/RfbProtocol.hpp"

namespace {

// Data shorter than this comes uncompressed and without a length.
constexpr std::size_t kMinToCompress = 12;

// Thrown while measuring a message that is not all there yet.
struct NeedMore {};

// Never returns normally, so the code after a failed check can rely on the condition that was
// tested.
void fail(const char* sentence) { throw RfbError(sentence); }

// Kept free of objects with destructors: an error jumps back out of libjpeg to the setjmp.
bool decompressJpeg(jpeg_decompress_struct* cinfo, std::jmp_buf& jump, const std::uint8_t* data,
                    std::size_t length, int width, int height, std::uint8_t* rgb) {
  // setjmp gives zero on the first pass and non-zero when the error handler installed by jpeg()
  // jumps back. Aborting drops the current image but keeps the decompressor usable for the next
  // rectangle.
  if (setjmp(jump)) {
    jpeg_abort_decompress(cinfo);
    return false;
  }
  jpeg_mem_src(cinfo, data, static_cast<unsigned long>(length));
  jpeg_read_header(cinfo, TRUE);
  // The caller sized rgb for width × height × 3 bytes, so an image with other dimensions must be
  // turned away before any row is written.
  if (cinfo->image_width != static_cast<JDIMENSION>(width) ||
      cinfo->image_height != static_cast<JDIMENSION>(height)) {
    jpeg_abort_decompress(cinfo);
    return false;
  }
  // Has to come after jpeg_read_header, which sets a default output colour space, and before
  // jpeg_start_decompress, which acts on it.
  cinfo->out_color_space = JCS_EXT_RGB;
  jpeg_start_decompress(cinfo);
  if (cinfo->output_width != static_cast<JDIMENSION>(width) || cinfo->output_components != 3) {
    jpeg_abort_decompress(cinfo);
    return false;
  }
  while (cinfo->output_scanline < cinfo->output_height) {
    // libjpeg advances output_scanline itself, so the row address follows it. In a 100 pixel wide
    // image, scanline 2 starts at byte 600.
    JSAMPROW row = rgb + static_cast<std::size_t>(cinfo->output_scanline) * width * 3;
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) {
      jpeg_abort_decompress(cinfo);
      return false;
    }
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

}  // namespace

// zlib's one stream and Tight's four, started when first used; and libjpeg's decompressor.
struct FrameDecoder::Streams {
  // Zeroed streams have null allocator fields, which makes inflateInit use zlib's own allocation.
  // Indexes 0 to 3 belong to Tight and 4 to the zlib encoding.
  std::array<z_stream, 5> zlib{};
  std::array<bool, 5> started{};
  jpeg_decompress_struct jpeg{};
  jpeg_error_mgr errors{};
  std::jmp_buf jump{};
  bool jpegStarted = false;

  ~Streams() {
    for (std::size_t i = 0; i < zlib.size(); ++i) {
      // A stream that no rectangle has used was never initialised, so it has nothing to release.
      if (started[i]) inflateEnd(&zlib[i]);
    }
    if (jpegStarted) jpeg_destroy_decompress(&jpeg);
  }
};

// Bounds-checked reading of a message: running past the end is NeedMore while measuring and
// an RfbError while painting.
class FrameDecoder::Reader {
 public:
  Reader(std::span<const std::uint8_t> data, bool measuring) : data_(data), measuring_(measuring) {}

  std::span<const std::uint8_t> take(std::size_t count) {
    // at_ never passes the end of the data, so this subtraction can't wrap, whereas comparing at_
    // + count with the size could overflow for a huge count.
    if (data_.size() - at_ < count) {
      if (measuring_) {
        // Gives up as soon as the bytes asked for would pass the limit, instead of waiting for
        // data that should never be buffered.
        if (at_ + count > maxMessage)
          fail("The computer sent an update larger than this program takes.");
        throw NeedMore{};
      }
      fail("The computer's update ended in the middle of a rectangle.");
    }
    const auto out = data_.subspan(at_, count);
    at_ += count;
    return out;
  }
  std::uint8_t u8() { return take(1)[0]; }
  // RFB sends integers with the high byte first, whatever byte order the pixels use.
  std::uint16_t u16() {
    const auto b = take(2);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  }
  std::uint32_t u32() {
    const auto b = take(4);
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
  }
  // Tight's length: 7 bits a byte, low first, the top bit asking for another, at most 3 bytes.
  std::size_t compactLength() {
    std::size_t length = 0;
    for (int i = 0; i < 3; ++i) {
      const std::uint8_t b = u8();
      // The third byte contributes all 8 bits, so a length has at most 22 bits, or 4194303. The
      // bytes 0x90 0x4E give 16 + 78 × 128 = 10000.
      length |= static_cast<std::size_t>(i < 2 ? b & 0x7F : b) << (7 * i);
      if (i == 2 || (b & 0x80) == 0) break;
    }
    return length;
  }
  std::size_t at() const { return at_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
  bool measuring_;
};

// The format goes first because resize needs bytesPerPixel_ to work out the framebuffer's length.
FrameDecoder::FrameDecoder(FrameSize size, const PixelFormat& format)
    : streams_(std::make_unique<Streams>()) {
  setFormat(format);
  resize(size);
}

FrameDecoder::~FrameDecoder() = default;

void FrameDecoder::setFormat(const PixelFormat& format) {
  // Checked before any member changes, so a refused format leaves the previous one in force.
  if (!format.supported()) fail("The viewer's pixel format is not one this program can paint.");
  format_ = format;
  bytesPerPixel_ = format.bytesPerPixel();
  // With this layout Tight sends a pixel as 3 bytes, red, green and blue, instead of 4. tpixel24_
  // records that for the length sums and for tpixel.
  tpixel24_ = format.bitsPerPixel == 32 && format.depth == 24 && format.redMax == 255 &&
              format.greenMax == 255 && format.blueMax == 255;
  framebuffer_.assign(static_cast<std::size_t>(size_.width) * size_.height * bytesPerPixel_, 0);
}

void FrameDecoder::resize(FrameSize size) {
  // Both limits are needed: 16384 × 16384 passes the side check but has 268435456 pixels, far
  // above maxPixels. Widening to 64 bits keeps the product from overflowing.
  if (size.width < 0 || size.height < 0 || size.width > maxSide || size.height > maxSide ||
      static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) >
          maxPixels) {
    fail("The computer's screen is larger than this program takes.");
  }
  size_ = size;
  framebuffer_.assign(static_cast<std::size_t>(size.width) * size.height * bytesPerPixel_, 0);
}

// Starts from the first byte on each call, so it can be repeated as the buffer grows. NeedMore is
// caught here and becomes an empty result, while an RfbError passes through to the caller.
std::optional<std::size_t> FrameDecoder::measure(std::span<const std::uint8_t> buffered) {
  Reader reader(buffered, true);
  try {
    walk<false>(reader);
  } catch (const NeedMore&) {
    return std::nullopt;
  }
  return reader.at();
}

int FrameDecoder::decode(std::span<const std::uint8_t> message) {
  // Cleared before reading, so after a failure the list holds just the areas painted before the
  // bad rectangle.
  painted_.clear();
  Reader reader(message, false);
  return walk<true>(reader);
}

// Reads the header and then each rectangle. With Paint false it consumes the same bytes but leaves
// the framebuffer, cursor and streams alone. The result counts pseudo-rectangles such as a size
// change too.
template <bool Paint>
int FrameDecoder::walk(Reader& reader) {
  if (reader.u8() != rfb::kFramebufferUpdate)
    fail("The computer sent something other than an update.");
  reader.u8();
  const int count = reader.u16();
  // A size change while measuring is only followed in this copy.
  FrameSize size = size_;
  for (int i = 0; i < count; ++i) {
    // Braced initialisers are evaluated left to right, which guarantees that x, y, width and
    // height are read in wire order.
    const Rect r{reader.u16(), reader.u16(), reader.u16(), reader.u16()};
    const auto encoding = static_cast<std::int32_t>(reader.u32());
    // LastRect ends the message early, so the count in the header is an upper limit. The marker
    // itself is included in the number returned.
    if (encoding == rfb::kLastRect) return i + 1;
    if (encoding == rfb::kDesktopSize) {
      if (r.width < 1 || r.height < 1 || r.width > maxSide || r.height > maxSide ||
          static_cast<std::uint64_t>(r.width) * static_cast<std::uint64_t>(r.height) > maxPixels) {
        fail("The computer's screen is larger than this program takes.");
      }
      size = {r.width, r.height};
      // Later rectangles in this message are checked against the new size in both passes. Painting
      // also replaces the framebuffer with a zeroed one, so earlier contents are gone.
      if constexpr (Paint) resize(size);
      continue;
    }
    if (encoding == rfb::kCursor) {
      // Bounds the shape before its lengths are computed. A cursor may be larger than the screen,
      // since the rectangle check further down is not reached for it.
      if (r.width > maxCursorSide || r.height > maxCursorSide) {
        fail("The computer sent a pointer shape larger than this program takes.");
      }
      const std::size_t pixels = static_cast<std::size_t>(r.width) * r.height;
      const auto colours = reader.take(pixels * static_cast<std::size_t>(bytesPerPixel_));
      // The mask has one bit a pixel with rows rounded up to bytes: a width of 17 takes (17 + 7) /
      // 8 = 3 bytes a row.
      const auto mask = reader.take(static_cast<std::size_t>((r.width + 7) / 8) * r.height);
      if constexpr (Paint) {
        cursor_.hotX = r.x;
        cursor_.hotY = r.y;
        cursor_.width = r.width;
        cursor_.height = r.height;
        cursor_.pixels.assign(colours.begin(), colours.end());
        cursor_.mask.assign(mask.begin(), mask.end());
      }
      continue;
    }
    // The position is in the rectangle header already read and no data follows, so skipping it
    // keeps the reader aligned.
    if (encoding == rfb::kPointerPos) continue;
    // paint and copyRect index the framebuffer without further checks and depend on this one. The
    // coordinates come from 16-bit fields, so their int sums can't overflow.
    if (r.x + r.width > size.width || r.y + r.height > size.height) {
      fail("The computer sent a rectangle outside its screen.");
    }
    const std::size_t raw =
        static_cast<std::size_t>(r.width) * r.height * static_cast<std::size_t>(bytesPerPixel_);
    switch (encoding) {
      case rfb::kRaw: {
        const auto pixels = reader.take(raw);
        if constexpr (Paint) paint(r, pixels.data());
        break;
      }
      case rfb::kCopyRect: {
        const int fromX = reader.u16(), fromY = reader.u16();
        // The source must lie inside the screen as well, because copyRect reads from it directly.
        if (fromX + r.width > size.width || fromY + r.height > size.height) {
          fail("The computer sent a rectangle outside its screen.");
        }
        if constexpr (Paint) copyRect(r, fromX, fromY);
        break;
      }
      case rfb::kZlib: {
        const std::size_t length = reader.u32();
        if (length > maxMessage)
          fail("The computer sent an update larger than this program takes.");
        const auto data = reader.take(length);
        // Inflating while measuring would advance the session's stream, and decode would then feed
        // it the same data a second time.
        if constexpr (Paint) {
          inflateInto(4, data, raw);
          paint(r, inflated_.data());
        }
        break;
      }
      case rfb::kTight:
        tight<Paint>(reader, r);
        break;
      default:
        fail("The computer sent a rectangle in an encoding this program did not ask for.");
    }
  }
  return count;
}

// Reads one Tight rectangle. The high four bits of the control byte choose fill, JPEG or filtered
// data; for filtered data they also give the stream and whether a filter byte follows. For
// example, 0x51 resets stream 0 and then uses stream 1 with an explicit filter.
template <bool Paint>
void FrameDecoder::tight(Reader& reader, const Rect& r) {
  const std::uint8_t control = reader.u8();
  if constexpr (Paint) {
    // The low four bits ask for stream resets, which apply whatever kind of rectangle follows. A
    // stream not yet started is already fresh.
    for (int s = 0; s < 4; ++s) {
      if ((control >> s & 1) && streams_->started[static_cast<std::size_t>(s)]) {
        inflateReset(&streams_->zlib[static_cast<std::size_t>(s)]);
      }
    }
  }
  const int kind = control >> 4;
  const std::size_t tpixelSize = tpixel24_ ? 3 : static_cast<std::size_t>(bytesPerPixel_);
  const std::size_t pixels = static_cast<std::size_t>(r.width) * r.height;
  if (kind == 8) {  // fill
    const auto colour = reader.take(tpixelSize);
    if constexpr (Paint) {
      pixels_.resize(pixels * static_cast<std::size_t>(bytesPerPixel_));
      const std::uint32_t value = tpixel(colour.data());
      // The single colour is expanded to a whole block so that fills take the same path through
      // paint as other rectangles.
      for (std::size_t i = 0; i < pixels; ++i) putPixel(value, pixels_.data() + i * bytesPerPixel_);
      paint(r, pixels_.data());
    }
    return;
  }
  if (kind == 9) {  // JPEG
    const auto data = reader.take(reader.compactLength());
    if constexpr (Paint) jpeg(r, data);
    return;
  }
  if (kind > 9) fail("The computer sent a Tight rectangle of an unknown kind.");
  const int stream = kind & 3;
  // Without the filter bit no byte is sent, and the pixels are plain, as with filter 0.
  const int filter = (kind & 4) ? reader.u8() : 0;
  std::span<const std::uint8_t> palette;
  int colours = 0;
  std::size_t rowBytes = static_cast<std::size_t>(r.width) * tpixelSize;
  if (filter == 1) {
    // The byte holds one less than the number of colours, giving 1 to 256.
    colours = reader.u8() + 1;
    palette = reader.take(static_cast<std::size_t>(colours) * tpixelSize);
    // Two colours need one bit a pixel, so a 10 pixel row takes 2 bytes. Any other palette, even
    // of one colour, takes a byte a pixel.
    rowBytes = colours == 2 ? static_cast<std::size_t>(r.width + 7) / 8 : r.width;
  } else if (filter != 0 && filter != 2) {
    fail("The computer sent a Tight rectangle with an unknown filter.");
  }
  const std::size_t size = rowBytes * r.height;
  std::span<const std::uint8_t> data;
  // The choice depends on the size after filtering, not on anything sent. At 3 bytes a pixel, a 3
  // × 1 rectangle is 9 plain bytes, while 4 × 1 reaches 12 and comes with a length and compressed
  // data.
  if (size < kMinToCompress) {
    data = reader.take(size);
  } else {
    const auto compressed = reader.take(reader.compactLength());
    if constexpr (Paint) {
      inflateInto(stream, compressed, size);
      data = std::span<const std::uint8_t>(inflated_.data(), size);
    }
  }
  if constexpr (Paint) tightFilter(r, filter, data, palette, colours);
}

// Inflates one rectangle's data into inflated_, which the next call overwrites. The stream is
// started on first use and then kept, since later data may refer back to earlier output.
void FrameDecoder::inflateInto(int stream, std::span<const std::uint8_t> in, std::size_t size) {
  const auto index = static_cast<std::size_t>(stream);
  z_stream& z = streams_->zlib[index];
  if (!streams_->started[index]) {
    if (inflateInit(&z) != Z_OK) fail("The computer's compressed data could not be read.");
    streams_->started[index] = true;
  }
  // One spare byte shows data that inflates to more than the rectangle holds.
  inflated_.resize(size + 1);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = inflated_.data();
  z.avail_out = static_cast<uInt>(inflated_.size());
  const int rc = inflate(&z, Z_SYNC_FLUSH);
  const std::size_t produced = inflated_.size() - z.avail_out;
  // The stream outlives both the message and this use of the buffer, so it keeps no pointers to
  // them.
  z.next_in = nullptr;
  z.next_out = nullptr;
  // All input must be used and the output must match exactly. For 100 expected bytes, 101 are
  // offered, so a result of 99 or 101 is refused. Z_BUF_ERROR alone is no failure, as zlib also
  // returns it when there was nothing to do.
  if ((rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) || z.avail_in != 0 ||
      produced != size) {
    fail("The computer's compressed data is damaged.");
  }
}

std::uint32_t FrameDecoder::readPixel(const std::uint8_t* p) const {
  std::uint32_t v = 0;
  for (int k = 0; k < bytesPerPixel_; ++k) {
    // The bytes 0x12 0x34 become 0x1234 in a big-endian format and 0x3412 in a little-endian one.
    v |= static_cast<std::uint32_t>(p[k]) << (8 * (format_.bigEndian ? bytesPerPixel_ - 1 - k : k));
  }
  return v;
}

// The inverse of readPixel: writes the value in the viewer's byte order, one pixel's bytes at
// `into`.
void FrameDecoder::putPixel(std::uint32_t value, std::uint8_t* into) const {
  for (int k = 0; k < bytesPerPixel_; ++k) {
    into[k] =
        static_cast<std::uint8_t>(value >> (8 * (format_.bigEndian ? bytesPerPixel_ - 1 - k : k)));
  }
}

// Reads a pixel as Tight sends it. The 3-byte form has a fixed component order, so the viewer's
// shifts place the components and its byte order matters only later, in putPixel.
std::uint32_t FrameDecoder::tpixel(const std::uint8_t* p) const {
  if (!tpixel24_) return readPixel(p);
  return static_cast<std::uint32_t>(p[0]) << format_.redShift |
         static_cast<std::uint32_t>(p[1]) << format_.greenShift |
         static_cast<std::uint32_t>(p[2]) << format_.blueShift;
}

// Undoes the filter into pixels_ and paints at the end, so a bad palette index throws before this
// rectangle touches the framebuffer. `data` must hold the length that tight worked out from the
// same width, filter and palette.
void FrameDecoder::tightFilter(const Rect& r, int filter, std::span<const std::uint8_t> data,
                               std::span<const std::uint8_t> palette, int colours) {
  const std::size_t pixels = static_cast<std::size_t>(r.width) * r.height;
  const std::size_t bpp = static_cast<std::size_t>(bytesPerPixel_);
  const std::size_t tpixelSize = tpixel24_ ? 3 : bpp;
  pixels_.resize(pixels * bpp);
  std::uint8_t* out = pixels_.data();
  if (filter == 0) {
    for (std::size_t i = 0; i < pixels; ++i)
      putPixel(tpixel(data.data() + i * tpixelSize), out + i * bpp);
  } else if (filter == 1) {
    // Converts the palette once, so each pixel costs a lookup.
    std::array<std::uint32_t, 256> values{};
    for (int c = 0; c < colours; ++c) {
      values[static_cast<std::size_t>(c)] =
          tpixel(palette.data() + static_cast<std::size_t>(c) * tpixelSize);
    }
    const std::size_t rowBytes = colours == 2 ? static_cast<std::size_t>(r.width + 7) / 8 : r.width;
    for (int y = 0; y < r.height; ++y) {
      const std::uint8_t* row = data.data() + static_cast<std::size_t>(y) * rowBytes;
      for (int x = 0; x < r.width; ++x) {
        // The leftmost pixel is the top bit: a row starting with 0xA0 gives indexes 1, 0, 1 and
        // then zeros.
        const int index = colours == 2 ? (row[x / 8] >> (7 - x % 8)) & 1 : row[x];
        if (index >= colours) fail("The computer sent a palette index past its palette.");
        putPixel(values[static_cast<std::size_t>(index)],
                 out + (static_cast<std::size_t>(y) * r.width + x) * bpp);
      }
    }
  } else {
    // Each component was sent as its difference from left + up - upper-left, clamped to the
    // component's range.
    const std::array<int, 3> shifts{format_.redShift, format_.greenShift, format_.blueShift};
    const std::array<std::uint32_t, 3> maxima{static_cast<std::uint32_t>(format_.redMax),
                                              static_cast<std::uint32_t>(format_.greenMax),
                                              static_cast<std::uint32_t>(format_.blueMax)};
    auto parts = [&](std::uint32_t v) {
      return std::array<std::uint32_t, 3>{
          (v >> shifts[0]) & maxima[0], (v >> shifts[1]) & maxima[1], (v >> shifts[2]) & maxima[2]};
    };
    // In the 3-byte form the differences are already separate bytes; otherwise they are packed
    // like a pixel and need splitting.
    auto sent = [&](std::size_t i) -> std::array<std::uint32_t, 3> {
      const std::uint8_t* p = data.data() + i * tpixelSize;
      if (tpixel24_) return {p[0], p[1], p[2]};
      return parts(readPixel(p));
    };
    const std::size_t width = static_cast<std::size_t>(r.width);
    // Guesses build on finished values, not on the differences sent, so pixels must be worked out
    // row by row from the top left.
    std::vector<std::uint32_t>& done = decodedValues_;
    done.resize(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
      const std::size_t x = i % width;
      const std::array<std::uint32_t, 3> zero{};
      // Neighbours outside the rectangle count as zero, even where the framebuffer has pixels
      // there.
      const auto left = x > 0 ? parts(done[i - 1]) : zero;
      const auto up = i >= width ? parts(done[i - width]) : zero;
      const auto upLeft = x > 0 && i >= width ? parts(done[i - width - 1]) : zero;
      const auto residual = sent(i);
      std::uint32_t value = 0;
      for (int c = 0; c < 3; ++c) {
        // With left 200, up 100 and upper-left 20 the guess is 280, clamped to 255. A difference
        // of 10 then gives 265, which the mask wraps to 9. The signed arithmetic lets a negative
        // guess clamp to 0.
        const int guess =
            std::clamp(static_cast<int>(left[c] + up[c]) - static_cast<int>(upLeft[c]), 0,
                       static_cast<int>(maxima[c]));
        value |= ((residual[c] + static_cast<std::uint32_t>(guess)) & maxima[c]) << shifts[c];
      }
      done[i] = value;
      putPixel(value, out + i * bpp);
    }
  }
  paint(r, out);
}

void FrameDecoder::jpeg(const Rect& r, std::span<const std::uint8_t> data) {
  if (r.width < 1 || r.height < 1 || data.empty())
    fail("The computer sent a damaged JPEG rectangle.");
  Streams& s = *streams_;
  // One decompressor is created on first use and serves all later JPEG rectangles.
  if (!s.jpegStarted) {
    s.jpeg.err = jpeg_std_error(&s.errors);
    // libjpeg's default handler ends the process. This one jumps to the setjmp in decompressJpeg,
    // finding the jump buffer through client_data.
    s.errors.error_exit = [](j_common_ptr c) {
      std::longjmp(static_cast<Streams*>(c->client_data)->jump, 1);
    };
    // Keeps libjpeg from printing its messages to stderr.
    s.errors.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&s.jpeg);
    s.jpeg.client_data = &s;
    s.jpegStarted = true;
  }
  const std::size_t pixels = static_cast<std::size_t>(r.width) * r.height;
  rgb_.resize(pixels * 3);
  if (!decompressJpeg(&s.jpeg, s.jump, data.data(), data.size(), r.width, r.height, rgb_.data())) {
    fail("The computer sent a damaged JPEG rectangle.");
  }
  const std::size_t bpp = static_cast<std::size_t>(bytesPerPixel_);
  pixels_.resize(pixels * bpp);
  // Maps 0 to 255 onto the component's range, rounding down: with a maximum of 31, 128 becomes
  // 3968 / 255 = 15 and 255 becomes 31.
  auto scale = [](std::uint32_t v, int max, int shift) {
    return (v * static_cast<std::uint32_t>(max) / 255u) << shift;
  };
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = rgb_.data() + i * 3;
    putPixel(scale(p[0], format_.redMax, format_.redShift) |
                 scale(p[1], format_.greenMax, format_.greenShift) |
                 scale(p[2], format_.blueMax, format_.blueShift),
             pixels_.data() + i * bpp);
  }
  paint(r, pixels_.data());
}

// Copies a tightly packed block into place and records its area. The rectangle must already be
// known to fit.
void FrameDecoder::paint(const Rect& r, const std::uint8_t* pixels) {
  if (r.width == 0 || r.height == 0) return;
  painted_.push_back({r.x, r.y, r.width, r.height});
  const std::size_t bpp = static_cast<std::size_t>(bytesPerPixel_);
  const std::size_t rowBytes = static_cast<std::size_t>(r.width) * bpp;
  for (int y = 0; y < r.height; ++y) {
    // On a 1920 pixel wide screen with 4 bytes a pixel, a rectangle at x 10, y 2 starts at byte (2
    // × 1920 + 10) × 4 = 15400.
    std::memcpy(framebuffer_.data() + (static_cast<std::size_t>(r.y + y) * size_.width + r.x) * bpp,
                pixels + static_cast<std::size_t>(y) * rowBytes, rowBytes);
  }
}

// The source is the framebuffer as earlier rectangles of the same message left it, so order
// matters. Painting the copy also records the destination as changed.
void FrameDecoder::copyRect(const Rect& r, int fromX, int fromY) {
  if (r.width == 0 || r.height == 0) return;
  const std::size_t bpp = static_cast<std::size_t>(bytesPerPixel_);
  const std::size_t rowBytes = static_cast<std::size_t>(r.width) * bpp;
  // Through a copy, so source and destination may overlap.
  pixels_.resize(rowBytes * r.height);
  for (int y = 0; y < r.height; ++y) {
    std::memcpy(
        pixels_.data() + static_cast<std::size_t>(y) * rowBytes,
        framebuffer_.data() + (static_cast<std::size_t>(fromY + y) * size_.width + fromX) * bpp,
        rowBytes);
  }
  paint(r, pixels_.data());
}
