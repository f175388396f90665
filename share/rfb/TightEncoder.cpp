/*
 * Appends an area of a frame to a buffer as Tight rectangles, picking for each part the form that
 * suits its pixels. The entry point keeps the call's arguments in members, then a recursive step
 * sends single-colour areas as fills and cuts what is left into bounded pieces. Each piece is
 * converted to the viewer's format, its colours are counted, and the count, helped by a measure of
 * smoothness, chooses between fill, palette, gradient, plain copy and JPEG. The zlib streams and
 * the pending reset bits live on between calls, so one encoder belongs to one viewer, which must
 * get all its output in order.
 */
#include "rfb/TightEncoder.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "base/Bytes.hpp"
#include "rfb/RfbProtocol.hpp"

namespace {

// What each compression level trades: the zlib level of the streams, how few pixels a palette
// colour must stand for (more colours are indexed at higher levels), and how many colours an
// area needs before it goes as JPEG when the viewer allows lossy pixels.
struct Level {
  int zlib;
  int pixelsPerColour;
  int jpegColours;
};
constexpr Level kLevels[10] = {{0, 64, 24}, {1, 32, 32}, {2, 24, 48}, {3, 16, 64}, {4, 12, 64},
                               {5, 8, 96},  {6, 6, 96},  {7, 4, 128}, {8, 4, 128}, {9, 4, 128}};
constexpr int kDefaultLevel = 2;
// JPEG quality and chroma subsampling for the quality levels 0 to 9.
constexpr int kJpegQuality[10] = {15, 29, 41, 42, 62, 77, 79, 86, 92, 100};

// Data shorter than this goes uncompressed and without a length, as every viewer expects.
constexpr std::size_t kMinToCompress = 12;
// A solid area is worth a fill rectangle of its own from this many pixels on.
constexpr int kMinSolidPixels = 2048;
constexpr int kBlock = 16;

// The number serves three times: as index into `streams_`, as bits 4 and 5 of the control byte,
// and as the position of the stream's reset bit.
enum Stream { kFullColour = 0, kMono = 1, kIndexed = 2, kSmooth = 3 };
// kCopy is the filter a viewer assumes when none is named, so sendData writes a filter byte just
// for the other two.
enum Filter { kCopy = 0, kPalette = 1, kGradient = 2 };
// The low four bits of these values are free, because the reset bits of the streams are or'ed into
// them.
enum Control : std::uint8_t { kFill = 0x80, kJpeg = 0x90, kExplicitFilter = 0x40 };

// Seven bits a byte, lowest first, with the top bit meaning that another byte follows; a third
// byte carries eight bits. 300 becomes AC 02 and 10000 becomes 90 4E. Lengths up to 4194303 fit,
// so pieces must stay small enough to compress below that.
void putCompactLength(ByteBuffer& out, std::size_t length) {
  out.push_back(static_cast<std::uint8_t>((length & 0x7F) | (length > 0x7F ? 0x80 : 0)));
  if (length > 0x7F) {
    out.push_back(static_cast<std::uint8_t>(((length >> 7) & 0x7F) | (length > 0x3FFF ? 0x80 : 0)));
    if (length > 0x3FFF) out.push_back(static_cast<std::uint8_t>(length >> 14));
  }
}

// Copied with memcpy because a row of bytes needn't be aligned for a 32-bit read. The value is in
// the host's byte order and good for comparing source pixels, not for sending.
std::uint32_t loadPixel(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// True when `max` is a run of low one bits: 255 & 256 is 0, while 5 & 6 is 4. The gradient filter
// needs this, as it wraps its differences with a bit mask.
bool maskShaped(std::uint32_t max) { return (max & (max + 1)) == 0; }

}  // namespace

// libjpeg's compressor with a destination that grows a reused buffer, and an error handler that
// returns to the caller instead of ending the process.
struct TightEncoder::Jpeg {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  jpeg_destination_mgr destination{};
  // Filled by compressJpeg at its start, so an error can jump here just while that function is
  // running.
  std::jmp_buf jump{};
  // During compression its size is the room available; after a successful run it is the exact
  // length of the JPEG.
  ByteBuffer buffer;
  // Pointers into the source frame, set anew for each piece and of no use once the frame's pixels
  // are gone.
  std::vector<JSAMPROW> rows;

  Jpeg() {
    cinfo.err = jpeg_std_error(&errors);
    // libjpeg requires that this handler doesn't return, hence the jump.
    errors.error_exit = [](j_common_ptr c) {
      std::longjmp(static_cast<Jpeg*>(c->client_data)->jump, 1);
    };
    // The default handler would print to stderr.
    errors.output_message = [](j_common_ptr) {};
    jpeg_create_compress(&cinfo);
    cinfo.client_data = this;
    // Takes all the capacity left from earlier images, so that the buffer soon stops growing.
    destination.init_destination = [](j_compress_ptr c) {
      Jpeg& j = *static_cast<Jpeg*>(c->client_data);
      j.buffer.resize(std::max<std::size_t>(j.buffer.capacity(), 16384));
      c->dest->next_output_byte = j.buffer.data();
      c->dest->free_in_buffer = j.buffer.size();
    };
    // Called when the buffer is full; libjpeg wants all of it taken as written, whatever
    // `free_in_buffer` says. Doubling 16384 bytes leaves 16384 free behind the old ones. The
    // resize may move the memory, so the write pointer is worked out afresh.
    destination.empty_output_buffer = [](j_compress_ptr c) -> boolean {
      Jpeg& j = *static_cast<Jpeg*>(c->client_data);
      const std::size_t used = j.buffer.size();
      j.buffer.resize(used * 2);
      c->dest->next_output_byte = j.buffer.data() + used;
      c->dest->free_in_buffer = used;
      return TRUE;
    };
    // Cuts off the unused tail: 32768 bytes with 12768 free leave a JPEG of 20000.
    destination.term_destination = [](j_compress_ptr c) {
      Jpeg& j = *static_cast<Jpeg*>(c->client_data);
      j.buffer.resize(j.buffer.size() - c->dest->free_in_buffer);
    };
    cinfo.dest = &destination;
  }
  ~Jpeg() { jpeg_destroy_compress(&cinfo); }
};

namespace {

// Kept free of objects with destructors: an error jumps back out of libjpeg to the setjmp.
bool compressJpeg(jpeg_compress_struct* cinfo, std::jmp_buf& jump, JSAMPROW* rows, int width,
                  int height, int quality, int level) {
  // setjmp returns 0 when called and 1 after an error's jump. The abort puts the compressor back
  // into its idle state, so the same object can take the next image.
  if (setjmp(jump)) {
    jpeg_abort_compress(cinfo);
    return false;
  }
  cinfo->image_width = static_cast<JDIMENSION>(width);
  cinfo->image_height = static_cast<JDIMENSION>(height);
  cinfo->input_components = 4;
  // libjpeg-turbo's four-byte layout lets the source rows be read in place, skipping the fourth
  // byte. It must be set before jpeg_set_defaults, which picks the JPEG's colour space from it.
  cinfo->in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  // Chroma at a quarter for the low levels, half for the middle ones, full at the top.
  cinfo->comp_info[0].h_samp_factor = level < 9 ? 2 : 1;
  // The factors are relative to the chroma's 1 × 1: level 3 gives 2 × 2 luma samples for each
  // chroma sample, level 7 gives 2 × 1 and level 9 gives 1 × 1.
  cinfo->comp_info[0].v_samp_factor = level < 6 ? 2 : 1;
  cinfo->dct_method = JDCT_ISLOW;
  jpeg_start_compress(cinfo, TRUE);
  // One call may take fewer rows than offered, so the loop goes on from `next_scanline`.
  while (cinfo->next_scanline < cinfo->image_height) {
    jpeg_write_scanlines(cinfo, rows + cinfo->next_scanline,
                         cinfo->image_height - cinfo->next_scanline);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

}  // namespace

// Both are defined here because destroying `jpeg_` needs the complete Jpeg type.
TightEncoder::TightEncoder() = default;
TightEncoder::~TightEncoder() = default;

// Returns how many rectangles were appended, for the caller to announce, and adds to `payload` the
// bytes that follow their headers. The members set here point at the arguments, so they hold good
// just for this call, and `area` must lie inside the frame's readable area.
int TightEncoder::encode(const FrameView& frame, FrameArea area, const PixelConverter& converter,
                         const Options& options, ByteBuffer& out, std::uint64_t& payload) {
  view_ = frame;
  converter_ = &converter;
  options_ = options;
  out_ = &out;
  payload_ = &payload;
  count_ = 0;
  // No wish gives level 2, and a wish of 12 gives 9; the result indexes kLevels.
  level_ = std::clamp(options.compressLevel.value_or(kDefaultLevel), 0, 9);
  const PixelFormat& f = converter.format();
  bytesPerPixel_ = converter.bytesPerPixel();
  // 24-bit colour in 32-bit pixels goes as three bytes, red first.
  tpixel24_ = f.bitsPerPixel == 32 && f.depth == 24 && f.redMax == 255 && f.greenMax == 255 &&
              f.blueMax == 255;
  shifts_ = {f.redShift, f.greenShift, f.blueShift};
  maxima_ = {static_cast<std::uint32_t>(f.redMax), static_cast<std::uint32_t>(f.greenMax),
             static_cast<std::uint32_t>(f.blueMax)};
  encodeRegion(area);
  return count_;
}

// Empty areas end the recursion, which lets the caller below pass bands without checking them.
// Every split takes a solid area out first, so the remaining parts keep shrinking.
void TightEncoder::encodeRegion(FrameArea area) {
  if (area.empty()) return;
  const int pixels = area.width * area.height;
  const std::uint32_t first = loadPixel(view_.at(area.x, area.y));
  if (sameColour(area, first)) {
    encodeFill(area, first);
    return;
  }
  // Searching pays from 4096 pixels on: a 64 × 64 area is searched, a 64 × 63 one is not.
  if (pixels >= 2 * kMinSolidPixels) {
    if (const auto solid = findSolid(area)) {
      const FrameArea s = *solid;
      encodeFill(s, loadPixel(view_.at(s.x, s.y)));
      // The rest: the full-width bands above and below, and the parts left and right of it.
      encodeRegion({area.x, area.y, area.width, s.y - area.y});
      // The four parts don't overlap and cover all but the solid area. With a 48 × 48 solid at
      // (16, 32) in a 100 × 100 area at the origin, they are 100 × 32 above, 16 × 48 left, 36 × 48
      // right and 100 × 20 below.
      encodeRegion({area.x, s.y, s.x - area.x, s.height});
      encodeRegion({s.x + s.width, s.y, area.x + area.width - s.x - s.width, s.height});
      encodeRegion({area.x, s.y + s.height, area.width, area.y + area.height - s.y - s.height});
      return;
    }
  }
  const int width = std::min(area.width, maxWidth);
  // Narrow areas get taller pieces, since the pixel count is what is bounded; at least one row
  // keeps the loop moving.
  const int rows = std::max(1, maxPixels / width);
  for (int y = area.y; y < area.y + area.height; y += rows) {
    for (int x = area.x; x < area.x + area.width; x += width) {
      encodeSmall({x, y, std::min(width, area.x + area.width - x),
                   std::min(rows, area.y + area.height - y)});
    }
  }
}

// Compares all four bytes, alpha included, and stops at the first difference.
bool TightEncoder::sameColour(FrameArea area, std::uint32_t colour) const {
  for (int y = area.y; y < area.y + area.height; ++y) {
    const std::uint8_t* row = view_.at(area.x, y);
    for (int x = 0; x < area.width; ++x) {
      if (loadPixel(row + static_cast<std::size_t>(x) * 4) != colour) return false;
    }
  }
  return true;
}

// The largest area of one colour made of whole 16 × 16 blocks, grown pixel by pixel past the
// blocks' edges; none when it is too small to pay for the rectangles around it.
std::optional<FrameArea> TightEncoder::findSolid(FrameArea area) {
  // The division drops columns and rows that don't fill a block; the growing at the end can still
  // reach them.
  const int columns = area.width / kBlock, rows = area.height / kBlock;
  if (columns < 1 || rows < 1) return std::nullopt;
  // Each block's colour with bit 0 of the alpha byte standing for "not solid": the alpha is
  // never sent, so a solid block's colour is stored with that bit cleared.
  constexpr std::uint32_t kMixed = 0x01000000;
  grid_.resize(static_cast<std::size_t>(columns) * rows);
  for (int by = 0; by < rows; ++by) {
    for (int bx = 0; bx < columns; ++bx) {
      const FrameArea block{area.x + bx * kBlock, area.y + by * kBlock, kBlock, kBlock};
      const std::uint32_t c = loadPixel(view_.at(block.x, block.y));
      grid_[static_cast<std::size_t>(by) * columns + bx] =
          sameColour(block, c) && (c & kMixed) == 0 ? c : kMixed;
    }
  }
  auto cell = [&](int bx, int by) { return grid_[static_cast<std::size_t>(by) * columns + bx]; };
  FrameArea best;
  for (int by = 0; by < rows; ++by) {
    for (int bx = 0; bx < columns; ++bx) {
      const std::uint32_t c = cell(bx, by);
      // Start only at the left end of a run: the runs starting inside it are narrower.
      if (c == kMixed || (bx > 0 && cell(bx - 1, by) == c)) continue;
      int run = 1;
      while (bx + run < columns && cell(bx + run, by) == c) ++run;
      // Try every height with the widest run that stays solid down to it.
      int width = run;
      // Going down can just narrow the run, so each height has one best width. If five blocks
      // match in the first row and three of them in the second, 5 × 1 = 5 loses to 3 × 2 = 6.
      for (int down = 1; by + down <= rows && width > 0; ++down) {
        if (down > 1) {
          int w = 0;
          while (w < width && cell(bx + w, by + down - 1) == c) ++w;
          width = w;
          if (width == 0) break;
        }
        // Sizes are compared in blocks, and the strict comparison keeps the first of two equal
        // areas.
        if (width * down > best.width * best.height / (kBlock * kBlock)) {
          best = {area.x + bx * kBlock, area.y + by * kBlock, width * kBlock, down * kBlock};
        }
      }
    }
  }
  // Judged before growing: 2048 pixels are eight blocks, so seven blocks are refused even if
  // growing would have added enough.
  if (best.width * best.height < kMinSolidPixels) return std::nullopt;
  const std::uint32_t colour = loadPixel(view_.at(best.x, best.y));
  // Grow past the blocks while whole columns or rows stay the colour.
  while (best.x > area.x && sameColour({best.x - 1, best.y, 1, best.height}, colour)) {
    --best.x;
    ++best.width;
  }
  while (best.x + best.width < area.x + area.width &&
         sameColour({best.x + best.width, best.y, 1, best.height}, colour)) {
    ++best.width;
  }
  // Rows come after columns, so each row is tested over the final width and the area stays a
  // rectangle of one colour.
  while (best.y > area.y && sameColour({best.x, best.y - 1, best.width, 1}, colour)) {
    --best.y;
    ++best.height;
  }
  while (best.y + best.height < area.y + area.height &&
         sameColour({best.x, best.y + best.height, best.width, 1}, colour)) {
    ++best.height;
  }
  return best;
}

// Twelve bytes, big-endian whatever the viewer's pixel format. Each rectangle must pass through
// here exactly once, because `count_` is what encode returns.
void TightEncoder::header(FrameArea area, std::int32_t encoding) {
  bytes::putBe16(*out_, static_cast<std::uint32_t>(area.x));
  bytes::putBe16(*out_, static_cast<std::uint32_t>(area.y));
  bytes::putBe16(*out_, static_cast<std::uint32_t>(area.width));
  bytes::putBe16(*out_, static_cast<std::uint32_t>(area.height));
  bytes::putBe32(*out_, static_cast<std::uint32_t>(encoding));
  ++count_;
}

// Hands the reset bits out once, to whichever control byte is written next, even that of a fill or
// a JPEG. Calling it without writing the result would lose a reset and leave the viewer's zlib
// stream out of step.
std::uint8_t TightEncoder::takeResets() {
  const std::uint8_t resets = pendingResets_;
  pendingResets_ = 0;
  return resets;
}

void TightEncoder::encodeFill(FrameArea area, std::uint32_t sourcePixel) {
  std::uint8_t converted[4];
  converter_->convert(reinterpret_cast<const std::uint8_t*>(&sourcePixel), 1, converted);
  std::uint32_t value = 0;
  const PixelFormat& f = converter_->format();
  // Rebuilds the number from the bytes in the viewer's order, as putPixel expects: bytes 12 34
  // give 0x1234 for a big-endian format and 0x3412 otherwise.
  for (int k = 0; k < bytesPerPixel_; ++k) {
    const int shift = 8 * (f.bigEndian ? bytesPerPixel_ - 1 - k : k);
    value |= static_cast<std::uint32_t>(converted[k]) << shift;
  }
  // Just the width is limited, so a tall fill is still one rectangle.
  for (int x = area.x; x < area.x + area.width; x += maxWidth) {
    header({x, area.y, std::min(maxWidth, area.x + area.width - x), area.height}, rfb::kTight);
    const std::size_t at = out_->size();
    out_->push_back(static_cast<std::uint8_t>(kFill | takeResets()));
    putPixel(value);
    *payload_ += out_->size() - at;
  }
}

// Red, green and blue of a pixel in the viewer's format. With shifts 11, 5, 0 and maxima 31, 63,
// 31, the value 0xF81F gives 31, 0, 31.
std::array<std::uint32_t, 3> TightEncoder::components(std::uint32_t value) const {
  return {(value >> shifts_[0]) & maxima_[0], (value >> shifts_[1]) & maxima_[1],
          (value >> shifts_[2]) & maxima_[2]};
}

// The inverse of components. Each part must be within its maximum, or it would spill into its
// neighbour's bits.
void TightEncoder::putComponents(const std::array<std::uint32_t, 3>& c) {
  if (tpixel24_) {
    out_->insert(out_->end(), {static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]),
                               static_cast<std::uint8_t>(c[2])});
    return;
  }
  putPixel((c[0] << shifts_[0]) | (c[1] << shifts_[1]) | (c[2] << shifts_[2]));
}

// The three-byte form is red, green, blue regardless of the format's shifts and byte order; other
// formats keep their own size and order.
void TightEncoder::putPixel(std::uint32_t value) {
  if (tpixel24_) {
    const auto c = components(value);
    out_->insert(out_->end(), {static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]),
                               static_cast<std::uint8_t>(c[2])});
    return;
  }
  const bool big = converter_->format().bigEndian;
  for (int k = 0; k < bytesPerPixel_; ++k) {
    const int shift = 8 * (big ? bytesPerPixel_ - 1 - k : k);
    out_->push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void TightEncoder::encodeSmall(FrameArea area) {
  const std::size_t pixels = static_cast<std::size_t>(area.width) * area.height;
  const std::size_t bpp = static_cast<std::size_t>(bytesPerPixel_);
  // Kept as a member because sendRaw and sendCopy send these bytes as they are, while the other
  // lossless forms work on `values_`.
  converted_.resize(pixels * bpp);
  for (int r = 0; r < area.height; ++r) {
    converter_->convert(view_.at(area.x, area.y + r), static_cast<std::size_t>(area.width),
                        converted_.data() + static_cast<std::size_t>(r) * area.width * bpp);
  }
  values_.resize(pixels);
  const bool big = converter_->format().bigEndian;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = converted_.data() + i * bpp;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < bpp; ++k)
      v |= static_cast<std::uint32_t>(p[k]) << (8 * (big ? bpp - 1 - k : k));
    values_[i] = v;
  }
  const Level& level = kLevels[level_];
  // The largest palette worth sending: at level 2, 4800 pixels allow 4800 / 24 = 200 colours.
  const int indexed = static_cast<int>(
      std::clamp<std::size_t>(pixels / static_cast<std::size_t>(level.pixelsPerColour), 2, 256));
  const bool jpegAllowed = options_.quality && bytesPerPixel_ >= 2 && pixels >= 64;
  // Counts far enough to answer both questions. At level 2 with JPEG allowed, 600 pixels may use
  // 25 palette colours, but counting runs to 48: 30 colours are too many for a palette and too few
  // for JPEG.
  const int colours = countColours(jpegAllowed ? std::max(indexed, level.jpegColours) : indexed);
  if (colours == 1) {
    // Only the viewer's format merged the colours: still one fill.
    header(area, rfb::kTight);
    const std::size_t start = out_->size();
    out_->push_back(static_cast<std::uint8_t>(kFill | takeResets()));
    putPixel(values_[0]);
    *payload_ += out_->size() - start;
    return;
  }
  if (colours == 2) return sendMono(area);
  // Here the count is within the limit, so the palette is complete. Past this point it may have
  // been cut short and must not be used.
  if (colours <= indexed) return sendIndexed(area);
  const bool gradientAllowed = bytesPerPixel_ >= 2 && maskShaped(maxima_[0]) &&
                               maskShaped(maxima_[1]) && maskShaped(maxima_[2]);
  const bool manyColours = jpegAllowed && colours > level.jpegColours;
  if (!manyColours && !gradientAllowed) return sendCopy(area);
  // This is a second pass over the pixels, so it is made just when its result can matter.
  const Smoothness s = smoothness(static_cast<std::size_t>(area.width));
  // Photographic: many colours, neighbours seldom equal, and not predictable to within about a
  // step a pixel. Drawn content with many colours (shading, blocks) stays lossless, where zlib
  // does better than JPEG anyway.
  if (manyColours && s.sameAsLeft * 2 < pixels && s.predicted > pixels && sendJpeg(area)) return;
  // The gradient must bring the differences below three fifths of the plain ones: against 1000,
  // 599 is enough and 600 is not.
  if (gradientAllowed && s.predicted * 5 < s.plain * 3) return sendGradient(area);
  sendCopy(area);
}

// Counts the colours of `values_` into the palette, stopping past `limit` (at most 256);
// returns the count, or limit + 1 for more.
int TightEncoder::countColours(int limit) {
  // With at most 256 colours in 512 slots, half the table stays free and every probe comes to an
  // end.
  limit = std::min(limit, 256);
  slotIndex_.fill(-1);
  colours_ = 0;
  // Any value unlike the first pixel will do, so that the first pixel isn't skipped as a repeat.
  std::uint32_t last = values_[0] + 1;
  for (const std::uint32_t v : values_) {
    if (v == last) continue;
    last = v;
    // The top 9 bits of the 32-bit product, a slot from 0 to 511.
    std::size_t slot = (v * 2654435761u) >> 23;
    while (slotIndex_[slot] >= 0 && slotValue_[slot] != v) slot = (slot + 1) & 511;
    if (slotIndex_[slot] >= 0) continue;
    // Tested before storing, so the palette never holds more than `limit` colours.
    if (colours_ == limit) return limit + 1;
    slotValue_[slot] = v;
    slotIndex_[slot] = static_cast<std::int16_t>(colours_);
    // Colours are numbered in order of first appearance, so entry 0 is the piece's first pixel.
    palette_[static_cast<std::size_t>(colours_++)] = v;
  }
  return colours_;
}

// Just for values that the last countColours stored. Old entries in `slotValue_` can't mislead it:
// the probe passes the same slots as when the value was stored, all of them already filled in that
// count.
int TightEncoder::paletteIndex(std::uint32_t value) const {
  std::size_t slot = (value * 2654435761u) >> 23;
  while (slotValue_[slot] != value) slot = (slot + 1) & 511;
  return slotIndex_[slot];
}

// How well each pixel is predicted from its left, upper and upper-left neighbours, against
// plain left differences, and how many pixels repeat their left neighbour.
TightEncoder::Smoothness TightEncoder::smoothness(std::size_t width) const {
  Smoothness s;
  // Starts in the second row and skips each row's first pixel, so all three neighbours exist. A
  // piece one pixel wide leaves every sum at 0, and encodeSmall then picks the plain copy.
  for (std::size_t i = width + 1; i < values_.size(); ++i) {
    if (i % width == 0) continue;
    if (values_[i] == values_[i - 1]) ++s.sameAsLeft;
    const auto here = components(values_[i]), left = components(values_[i - 1]);
    const auto up = components(values_[i - width]), upLeft = components(values_[i - width - 1]);
    for (int c = 0; c < 3; ++c) {
      // With left 100, up 110 and upper-left 105 the guess is 105. A pixel of 107 then adds 2 to
      // `predicted` and 7 to `plain`.
      const int guess = std::clamp(static_cast<int>(left[c] + up[c]) - static_cast<int>(upLeft[c]),
                                   0, static_cast<int>(maxima_[c]));
      s.predicted += static_cast<std::uint64_t>(std::abs(static_cast<int>(here[c]) - guess));
      s.plain += static_cast<std::uint64_t>(
          std::abs(static_cast<int>(here[c]) - static_cast<int>(left[c])));
    }
  }
  return s;
}

// One bit a pixel, highest bit first: 0 for palette entry 0 and 1 for entry 1.
void TightEncoder::sendMono(FrameArea area) {
  data_.clear();
  const std::uint32_t one = palette_[1];
  for (int r = 0; r < area.height; ++r) {
    const std::uint32_t* row = values_.data() + static_cast<std::size_t>(r) * area.width;
    std::uint8_t bits = 0;
    for (int x = 0; x < area.width; ++x) {
      bits = static_cast<std::uint8_t>(bits << 1 | (row[x] == one ? 1 : 0));
      if ((x & 7) == 7) {
        data_.push_back(bits);
        bits = 0;
      }
    }
    // Each row starts on a new byte. A row of 10 pixels takes two, the last 2 bits moved up by 6.
    if (area.width & 7) data_.push_back(static_cast<std::uint8_t>(bits << (8 - (area.width & 7))));
  }
  sendData(area, kMono, kPalette, true);
}

void TightEncoder::sendIndexed(FrameArea area) {
  data_.resize(values_.size());
  // Remembers the last colour, so a run of equal pixels costs one lookup. Indexes fit a byte, as
  // the palette has at most 256 entries.
  std::uint32_t last = values_[0];
  std::uint8_t index = static_cast<std::uint8_t>(paletteIndex(last));
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (values_[i] != last) {
      last = values_[i];
      index = static_cast<std::uint8_t>(paletteIndex(last));
    }
    data_[i] = index;
  }
  sendData(area, kIndexed, kPalette, true);
}

void TightEncoder::sendGradient(FrameArea area) {
  data_.clear();
  std::swap(data_, *out_);  // putComponents writes to out_
  const std::size_t width = static_cast<std::size_t>(area.width);
  for (std::size_t i = 0; i < values_.size(); ++i) {
    // Neighbours outside the piece count as zero, because the viewer decodes each rectangle by
    // itself. The guess must match the viewer's exactly, clamping included.
    const std::size_t x = i % width;
    const auto here = components(values_[i]);
    const std::array<std::uint32_t, 3> zero{};
    const auto left = x > 0 ? components(values_[i - 1]) : zero;
    const auto up = i >= width ? components(values_[i - width]) : zero;
    const auto upLeft = x > 0 && i >= width ? components(values_[i - width - 1]) : zero;
    std::array<std::uint32_t, 3> residual;
    for (int c = 0; c < 3; ++c) {
      const int guess = std::clamp(static_cast<int>(left[c] + up[c]) - static_cast<int>(upLeft[c]),
                                   0, static_cast<int>(maxima_[c]));
      // The difference wraps around: 3 against a guess of 5 becomes 254 with a maximum of 255, and
      // the viewer gets 3 back from (254 + 5) & 255.
      residual[c] = (here[c] - static_cast<std::uint32_t>(guess)) & maxima_[c];
    }
    putComponents(residual);
  }
  std::swap(data_, *out_);
  sendData(area, kSmooth, kGradient, false);
}

void TightEncoder::sendCopy(FrameArea area) {
  if (tpixel24_) {
    data_.clear();
    // The same exchange as in sendGradient: putPixel fills the empty buffer, and the second swap
    // must follow before anything else is written.
    std::swap(data_, *out_);
    for (const std::uint32_t v : values_) putPixel(v);
    std::swap(data_, *out_);
  } else {
    data_.assign(converted_.begin(), converted_.end());
  }
  sendData(area, kFullColour, kCopy, false);
}

// Uses the full converted pixels, not the three-byte form. A raw rectangle has no control byte, so
// pending resets wait for the next Tight one.
void TightEncoder::sendRaw(FrameArea area) {
  header(area, rfb::kRaw);
  out_->insert(out_->end(), converted_.begin(), converted_.end());
  *payload_ += converted_.size();
}

void TightEncoder::sendData(FrameArea area, int stream, int filter, bool palette) {
  const int zlibLevel = kLevels[level_].zlib;
  std::unique_ptr<Deflater>& deflater = streams_[static_cast<std::size_t>(stream)];
  // Short data never touches the zlib stream, so a changed level also waits until there is
  // something to compress.
  if (data_.size() >= kMinToCompress) {
    if (!deflater) {
      deflater = std::make_unique<Deflater>(zlibLevel);
    } else if (deflater->level() != zlibLevel) {
      deflater->reset(zlibLevel);
      // The viewer must restart its side too; for kIndexed this sets bit 2, value 4. It has to
      // happen before the control byte below collects the bits.
      pendingResets_ = static_cast<std::uint8_t>(pendingResets_ | 1u << stream);
    }
    // Should zlib ever fail, raw rectangles still reach the viewer, which must accept them.
    if (!deflater->ok()) return sendRaw(area);
  }
  header(area, rfb::kTight);
  const std::size_t start = out_->size();
  const bool explicitFilter = filter != kCopy;
  // For an indexed piece without resets this is 2 << 4 | 0x40 = 0x60, for a plain copy 0.
  out_->push_back(static_cast<std::uint8_t>(stream << 4 | (explicitFilter ? kExplicitFilter : 0) |
                                            takeResets()));
  if (explicitFilter) out_->push_back(static_cast<std::uint8_t>(filter));
  if (palette) {
    // One less than the count, so that 256 colours fit a byte.
    out_->push_back(static_cast<std::uint8_t>(colours_ - 1));
    for (int i = 0; i < colours_; ++i) putPixel(palette_[static_cast<std::size_t>(i)]);
  }
  // The viewer works out the size from the rectangle and filter, so no length is needed: an 8 × 8
  // piece in two colours is 8 bytes and goes as it is.
  if (data_.size() < kMinToCompress) {
    out_->insert(out_->end(), data_.begin(), data_.end());
  } else {
    // The length goes before the data but is known just after compressing, hence the separate
    // buffer.
    zipped_.clear();
    deflater->compress(data_, zipped_);
    putCompactLength(*out_, zipped_.size());
    out_->insert(out_->end(), zipped_.begin(), zipped_.end());
  }
  *payload_ += out_->size() - start;
}

// Compresses the source pixels, not the converted ones. It returns false if libjpeg fails, with
// nothing written and no reset taken, so encodeSmall can go on to a lossless form.
bool TightEncoder::sendJpeg(FrameArea area) {
  if (!jpeg_) jpeg_ = std::make_unique<Jpeg>();
  Jpeg& j = *jpeg_;
  j.rows.resize(static_cast<std::size_t>(area.height));
  for (int r = 0; r < area.height; ++r) {
    // libjpeg's row type isn't const, though compressing just reads the rows.
    j.rows[static_cast<std::size_t>(r)] = const_cast<JSAMPROW>(view_.at(area.x, area.y + r));
  }
  // The caller has checked that a quality is set; it is read here without a test.
  const int quality = std::clamp(*options_.quality, 0, 9);
  if (!compressJpeg(&j.cinfo, j.jump, j.rows.data(), area.width, area.height, kJpegQuality[quality],
                    quality)) {
    return false;
  }
  header(area, rfb::kTight);
  const std::size_t start = out_->size();
  out_->push_back(static_cast<std::uint8_t>(kJpeg | takeResets()));
  putCompactLength(*out_, j.buffer.size());
  out_->insert(out_->end(), j.buffer.begin(), j.buffer.end());
  *payload_ += out_->size() - start;
  return true;
}
