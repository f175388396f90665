// Every encoding the update builder sends, decoded by FrameDecoder: random screens of several
// kinds in several pixel formats must come back exactly (JPEG within a stated error), both as
// a full frame and after changes; and hostile server bytes must end in an RfbError.
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fakes.hpp"
#include "ReferenceColour.hpp"
#include "base/Bytes.hpp"
#include "rfb/FrameDecoder.hpp"
#include "rfb/RfbError.hpp"
#include "rfb/RfbProtocol.hpp"
#include "rfb/UpdateBuilder.hpp"

namespace {

// The order matters: nameOf() uses the value as an index into its list of names.
enum class Kind { noise, fewColours, gradient, solid, text, photo };

// A new kind needs its name at the same position in this list. The returned pointer is to a string
// literal, so it stays valid after the array is gone.
const char* nameOf(Kind k) {
  const char* names[] = {"noise", "few colours", "gradient", "solid", "text", "photo"};
  return names[static_cast<int>(k)];
}

// Paints `area` of a BGRA picture of width `stride` with content of one kind.
void paint(std::vector<std::uint8_t>& pixels, int stride, FrameArea area, Kind kind,
           std::mt19937& random) {
  // Keeps the low eight bits of a draw. The generator is the caller's and is advanced here, so
  // adding or dropping a draw changes everything painted after it for the same seed.
  auto byte = [&] { return static_cast<std::uint8_t>(random()); };
  const std::uint8_t palette[5][3] = {
      {255, 255, 255}, {0, 0, 0}, {30, 120, 200}, {200, 40, 40}, {90, 200, 90}};
  // One offset from 0 to 49 per call, so repainting an area with the same patterned kind usually
  // changes its pixels.
  const int phase = static_cast<int>(random() % 50);
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x; x < area.x + area.width; ++x) {
      // The stride counts pixels, not bytes: with a stride of 200, x = 3 and y = 2 give (400 + 3)
      // * 4 = 1612.
      std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * stride + x) * 4;
      switch (kind) {
        case Kind::noise:
          // The comma operator fixes the order of the three draws, which keeps a seed's picture
          // the same everywhere.
          p[0] = byte(), p[1] = byte(), p[2] = byte();
          break;
        case Kind::fewColours: {
          const auto& c = palette[((x / 7) * 3 + (y / 5) * 5 + phase) % 5];
          p[0] = c[0], p[1] = c[1], p[2] = c[2];
          break;
        }
        case Kind::gradient:
          // The casts wrap at 256, so x + phase = 260 is stored as 4 and the ramp starts again.
          p[0] = static_cast<std::uint8_t>(x + phase), p[1] = static_cast<std::uint8_t>(y * 2),
          p[2] = static_cast<std::uint8_t>(x + y);
          break;
        case Kind::solid: {
          // Mostly one colour, with a few noisy specks.
          const bool speck = random() % 97 == 0;
          // A speck draws three more numbers; the other pixels, about 96 in 97, are exactly 40,
          // 80, 120.
          p[0] = speck ? byte() : 40, p[1] = speck ? byte() : 80, p[2] = speck ? byte() : 120;
          break;
        }
        case Kind::text: {
          // Dark strokes on white with a grey edge, as anti-aliased glyphs look.
          const int cell = (x % 8) + (y % 12) * 8;
          const int ink = (cell * 37 + phase + x / 8 * 11) % 13;
          const std::uint8_t v = ink < 3 ? 0 : ink == 3 ? 128 : 255;
          p[0] = v, p[1] = v, p[2] = v;
          break;
        }
        case Kind::photo: {
          // Smooth shapes with a little sensor noise: many colours, like a photograph.
          const double fx = x / 23.0 + phase, fy = y / 17.0;
          // The sine part lies between 28 and 228 and the noise adds -4 to 4, so values stay
          // within 24 to 232 and the clamp leaves them alone.
          auto wave = [&](double a) {
            return static_cast<int>(128 + 100 * std::sin(a)) + static_cast<int>(random() % 9) - 4;
          };
          p[0] = static_cast<std::uint8_t>(std::clamp(wave(fx + fy), 0, 255));
          p[1] = static_cast<std::uint8_t>(std::clamp(wave(fx * 0.7 - fy), 0, 255));
          p[2] = static_cast<std::uint8_t>(std::clamp(wave(fy * 1.3), 0, 255));
          break;
        }
      }
      p[3] = 255;
    }
  }
}

struct Format {
  const char* name;
  PixelFormat format;
};
// JpegStaysWithinItsBound picks entries 0, 1 and 3 by index, so new formats belong at the end.
const Format kFormats[] = {
    {"32-bit", PixelFormat{}},
    {"32-bit big-endian BGR", PixelFormat{32, 24, true, true, 255, 255, 255, 0, 8, 16}},
    {"32-bit depth 30", PixelFormat{32, 30, false, true, 1023, 1023, 1023, 20, 10, 0}},
    {"16-bit 565", PixelFormat{16, 16, false, true, 31, 63, 31, 11, 5, 0}},
    {"16-bit 565 big-endian", PixelFormat{16, 16, true, true, 31, 63, 31, 11, 5, 0}},
    {"8-bit 332", PixelFormat{8, 8, false, true, 7, 7, 3, 0, 3, 6}},
};

// An empty quality or compressLevel is handed on to the viewer's settings as unset, which is a
// different case from level 0.
struct Encoding {
  const char* name;
  bool zlib;
  std::int32_t preferred;
  std::optional<int> quality;
  std::optional<int> compressLevel;
};
// Other tests use entry 0 as raw and entry 2 as plain Tight, so these two must keep their places.
const Encoding kLossless[] = {
    {"raw", false, rfb::kRaw, {}, {}},           {"zlib", true, rfb::kZlib, {}, {}},
    {"Tight", true, rfb::kTight, {}, {}},        {"Tight level 0", true, rfb::kTight, {}, 0},
    {"Tight level 5", true, rfb::kTight, {}, 5}, {"Tight level 9", true, rfb::kTight, {}, 9},
};

ViewerSettings settingsOf(const PixelFormat& format, const Encoding& e) {
  ViewerSettings s;
  s.format = format;
  s.zlib = e.zlib;
  // Tight is switched on only when it is the preferred encoding, so the raw and zlib runs cannot
  // fall back on it.
  s.tight = e.preferred == rfb::kTight;
  s.desktopSize = true;
  s.lastRect = true;
  s.preferred = e.preferred;
  s.quality = e.quality;
  s.compressLevel = e.compressLevel;
  return s;
}

// Builds a full frame and then `rounds` - 1 rounds of changes of `kind` (with a patch of noise
// when `noise`), decoding each message; returns the largest error seen after each of them.
double roundTrip(const Format& format, const Encoding& encoding, Kind kind, unsigned seed,
                 int rounds = 3, bool noise = true) {
  // The seed alone decides the screen's size, its contents and the changed patches, so a failing
  // combination can be repeated exactly.
  std::mt19937 random(seed);
  // Gives widths of 150 to 269 and heights of 90 to 169, so sizes are mostly not multiples of a
  // tile.
  const FrameSize size{static_cast<int>(150 + random() % 120),
                       static_cast<int>(90 + random() % 80)};
  FakeScreen screen(size);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size.width) * size.height * 4);
  paint(pixels, size.width, {0, 0, size.width, size.height}, kind, random);
  screen.fill(pixels);
  UpdateBuilder builder(screen);
  builder.announce(size);
  // One decoder serves all rounds. Changes are drawn over the earlier picture, and zlib streams
  // carry on from message to message, so the messages must be decoded in the order they were
  // built.
  FrameDecoder decoder(size, format.format);
  const ViewerSettings settings = settingsOf(format.format, encoding);
  double worst = 0;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) {
      // Three patches change per round, the first of them noise if asked for. Each starts inside
      // the screen and is clipped to it, so one starting in the last column is a single pixel
      // wide.
      for (int n = 0; n < 3; ++n) {
        const int x = static_cast<int>(random() % size.width),
                  y = static_cast<int>(random() % size.height);
        paint(pixels, size.width,
              FrameArea{x, y, static_cast<int>(1 + random() % 90),
                        static_cast<int>(1 + random() % 70)}
                  .clip(size),
              n == 0 && noise ? Kind::noise : kind, random);
      }
      screen.fill(pixels);
    }
    // Round 0 asks for the whole screen, the later ones for changes only.
    const auto message = builder.build(settings, round == 0);
    if (!message) continue;
    // Measuring comes before decoding, while the decoder is still in the state that this message
    // follows.
    EXPECT_EQ(decoder.measure(*message), message->size());
    decoder.decode(*message);
    // The reference is the picture as this pixel format can show it, so colour lost by going to 16
    // or 8 bits does not count as an error of the encoding.
    worst = std::max(worst, meanChannelError(format.format, decoder.framebuffer(),
                                             referencePixels(format.format, pixels)));
  }
  return worst;
}

TEST(EncodingRoundTrip, LosslessEncodingsComeBackExactly) {
  unsigned seed = 1;
  // Six formats, six encodings and six kinds make 216 runs, each with its own seed. Comparing with
  // exactly 0.0 is sound because the worst error starts at 0 and rises with the first difference.
  for (const Format& format : kFormats) {
    for (const Encoding& encoding : kLossless) {
      for (const Kind kind :
           {Kind::noise, Kind::fewColours, Kind::gradient, Kind::solid, Kind::text, Kind::photo}) {
        EXPECT_EQ(roundTrip(format, encoding, kind, ++seed), 0.0)
            << format.name << ", " << encoding.name << ", " << nameOf(kind);
      }
    }
  }
}

// JPEG at quality 7: photographic areas may differ by at most 6 of 255 per channel on average;
// a screen of few colours stays exact.
TEST(EncodingRoundTrip, JpegStaysWithinItsBound) {
  constexpr double kBound = 6.0;
  unsigned seed = 100;
  for (const Format& format : {kFormats[0], kFormats[1], kFormats[3]}) {
    for (const int level : {0, 2, 9}) {
      const Encoding jpeg{"Tight JPEG", true, rfb::kTight, 7, level};
      // Runs without noise patches, so the bound is measured on photographic content alone.
      const double photo = roundTrip(format, jpeg, Kind::photo, ++seed, 3, false);
      // A lossless encoding would give exactly 0, so a positive error proves that JPEG was really
      // chosen.
      EXPECT_GT(photo, 0.0) << format.name << ": JPEG was not used";
      EXPECT_LE(photo, kBound) << format.name << ", level " << level;
      // A single round makes no changes, so no noise patch is painted and the screen keeps its few
      // colours.
      EXPECT_EQ(roundTrip(format, jpeg, Kind::text, ++seed, 1), 0.0) << format.name;
    }
  }
}

// The rectangles of one update, as (x, y, width, height, encoding).
std::vector<std::array<int, 5>> rectsOf(std::span<const std::uint8_t> m) {
  std::vector<std::array<int, 5>> rects;
  // The first rectangle follows four bytes: the message type, a padding byte and the 16-bit count.
  std::size_t at = 4;
  for (int i = 0, n = bytes::be16(m, 2); i < n; ++i) {
    rects.push_back({bytes::be16(m, at), bytes::be16(m, at + 2), bytes::be16(m, at + 4),
                     bytes::be16(m, at + 6), static_cast<int>(bytes::be32(m, at + 8))});
    // Works for raw rectangles of four bytes per pixel only, since the payload's length is worked
    // out from width and height. A 2 × 4 rectangle takes 12 + 32 = 44 bytes, so the next one
    // starts at 48.
    at += 12 + static_cast<std::size_t>(bytes::be16(m, at + 4)) * bytes::be16(m, at + 6) * 4;
  }
  return rects;
}

TEST(EncodingRoundTrip, OnlyThePixelsThatChangedAreSent) {
  FakeScreen screen({300, 200});
  UpdateBuilder builder(screen);
  builder.announce(screen.size());
  const ViewerSettings raw = settingsOf(PixelFormat{}, kLossless[0]);
  // The full frame has to be built first, so that the later builds have a sent picture to compare
  // with.
  ASSERT_TRUE(builder.build(raw, true));
  // A caret of 2 × 14 pixels across a tile edge, and two specks far apart in one band.
  for (int y = 60; y < 74; ++y) screen.set(127, y, 9, 9, 9), screen.set(128, y, 9, 9, 9);
  auto m = builder.build(raw, false);
  ASSERT_TRUE(m);
  // The caret covers rows 60 to 73 and is split at row 64 into 4 and 10 rows. The tile edge at x =
  // 128 does not split it.
  EXPECT_EQ(rectsOf(*m),
            (std::vector<std::array<int, 5>>{{127, 60, 2, 4, 0}, {127, 64, 2, 10, 0}}));
  screen.set(3, 130, 1, 2, 3);
  screen.set(5, 131, 1, 2, 3);
  screen.set(290, 140, 1, 2, 3);
  m = builder.build(raw, false);
  ASSERT_TRUE(m);
  // The two near specks share one box, columns 3 to 5 and rows 130 to 131, while the far one gets
  // its own instead of widening that box to x = 290.
  EXPECT_EQ(rectsOf(*m), (std::vector<std::array<int, 5>>{{3, 130, 3, 2, 0}, {290, 140, 1, 1, 0}}));
}

// An update from the server with the given rectangles: header fields, then payload bytes.
std::vector<std::uint8_t> update(std::initializer_list<std::vector<std::uint8_t>> rects) {
  // The count is taken from the list, so these messages are consistent in their header and go
  // wrong inside a rectangle.
  std::vector<std::uint8_t> m{rfb::kFramebufferUpdate, 0};
  bytes::putBe16(m, static_cast<std::uint32_t>(rects.size()));
  for (const auto& r : rects) m.insert(m.end(), r.begin(), r.end());
  return m;
}
std::vector<std::uint8_t> rect(int x, int y, int w, int h, std::int32_t encoding,
                               std::vector<std::uint8_t> payload) {
  // Nothing checks the payload against the size or encoding, which is what lets the cases below
  // cut it short. The cast keeps negative encoding numbers as their two's complement bits.
  std::vector<std::uint8_t> r;
  for (int v : {x, y, w, h}) bytes::putBe16(r, static_cast<std::uint32_t>(v));
  bytes::putBe32(r, static_cast<std::uint32_t>(encoding));
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

TEST(FrameDecoder, HostileUpdatesEndInASentence) {
  // Each message breaks one rule for a 64 × 64 screen. "outside" reaches column 60 + 8 = 68, and
  // "copy from outside" reads rows 60 to 67. "cut short" brings 10 of the 64 bytes that 4 × 4
  // pixels need. "palette index" declares three colours, so index 3 is one too many.
  const struct {
    const char* what;
    std::vector<std::uint8_t> message;
    const char* sentence;
  } cases[] = {
      {"outside", update({rect(60, 0, 8, 1, rfb::kRaw, std::vector<std::uint8_t>(32))}),
       "The computer sent a rectangle outside its screen."},
      {"copy from outside", update({rect(0, 0, 8, 8, rfb::kCopyRect, {0, 60, 0, 0})}),
       "The computer sent a rectangle outside its screen."},
      {"unknown encoding", update({rect(0, 0, 1, 1, 5, {})}),
       "The computer sent a rectangle in an encoding this program did not ask for."},
      {"huge screen", update({rect(0, 0, 16000, 16000, rfb::kDesktopSize, {})}),
       "The computer's screen is larger than this program takes."},
      {"cut short", update({rect(0, 0, 4, 4, rfb::kRaw, std::vector<std::uint8_t>(10))}),
       "The computer's update ended in the middle of a rectangle."},
      {"zlib garbage", update({rect(0, 0, 4, 4, rfb::kZlib, {0, 0, 0, 4, 1, 2, 3, 4})}),
       "The computer's compressed data is damaged."},
      {"tight kind", update({rect(0, 0, 4, 4, rfb::kTight, {0xA0})}),
       "The computer sent a Tight rectangle of an unknown kind."},
      {"tight filter", update({rect(0, 0, 4, 4, rfb::kTight, {0x40, 7})}),
       "The computer sent a Tight rectangle with an unknown filter."},
      {"palette index",
       update({rect(0, 0, 2, 2, rfb::kTight, {0x40, 1, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3})}),
       "The computer sent a palette index past its palette."},
      {"jpeg garbage", update({rect(0, 0, 4, 4, rfb::kTight, {0x90, 3, 0xFF, 0xD8, 0})}),
       "The computer sent a damaged JPEG rectangle."},
      {"tight data damaged",
       update({rect(0, 0, 1, 4, rfb::kTight,
                    {0x00, 13, 0x78, 0x01, 0x63, 0x60, 0x20, 0x1D, 0, 0, 0, 0x3C, 0, 1, 0})}),
       "The computer's compressed data is damaged."},
  };
  for (const auto& c : cases) {
    // A new decoder per case keeps the state left by one damaged message from affecting the next.
    FrameDecoder decoder({64, 64}, PixelFormat{});
    try {
      decoder.decode(c.message);
      // Reached only if decode() returns, so accepting a bad message fails the test too.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const RfbError& e) {
      EXPECT_EQ(e.description(), c.sentence) << c.what;
    }
  }
}

TEST(FrameDecoder, MeasuresOnlyWholeMessagesAndKeepsTheCursor) {
  std::mt19937 random(5);
  FakeScreen screen({200, 120});
  std::vector<std::uint8_t> pixels(200 * 120 * 4);
  paint(pixels, 200, {0, 0, 200, 120}, Kind::text, random);
  screen.fill(pixels);
  UpdateBuilder builder(screen);
  builder.announce(screen.size());
  const auto built = builder.build(settingsOf(PixelFormat{}, kLossless[2]), true);
  ASSERT_TRUE(built);
  // A cursor of 3 × 2 and LastRect follow; the count says more, LastRect ends it.
  std::vector<std::uint8_t> message(built->begin(), built->end());
  // The true count is read before the header is overwritten, because the check on decode() needs
  // it.
  const int count = bytes::be16(message, 2);
  message[2] = 0xFF, message[3] = 0xFF;
  // Six pixels of four bytes take 24 bytes, and the mask adds one byte for each of the two rows,
  // at offsets 24 and 25.
  std::vector<std::uint8_t> cursor(3 * 2 * 4 + 2, 7);
  cursor[24] = 0xA0, cursor[25] = 0x40;
  // For a cursor rectangle, x and y are the hot spot and not a place on the screen, hence the hotY
  // of 1 below.
  const auto c = rect(1, 1, 3, 2, rfb::kCursor, cursor);
  const auto last = rect(0, 0, 0, 0, rfb::kLastRect, {});
  message.insert(message.end(), c.begin(), c.end());
  message.insert(message.end(), last.begin(), last.end());
  FrameDecoder decoder({200, 120}, PixelFormat{});
  // The steps grow with n: 0 to 7 one by one, then 9, 11, 13, 15, 18. That tries many cuts in the
  // first headers without testing every length of a long message.
  for (std::size_t n = 0; n < message.size(); n += 1 + n / 7) {
    ASSERT_EQ(decoder.measure(std::span(message).first(n)), std::nullopt) << n;
  }
  ASSERT_EQ(decoder.measure(message), message.size());
  // The cursor and the LastRect marker count as rectangles too, hence the 2. That decoding
  // succeeds here also shows that the many measure() calls left the decoder's state alone.
  EXPECT_EQ(decoder.decode(message), count + 2);
  // An exact picture shows that the cursor was stored apart and not drawn into the framebuffer.
  EXPECT_EQ(meanChannelError(PixelFormat{}, decoder.framebuffer(), pixels), 0.0);
  EXPECT_EQ(decoder.cursor().width, 3);
  EXPECT_EQ(decoder.cursor().hotY, 1);
  EXPECT_EQ(decoder.cursor().mask, (std::vector<std::uint8_t>{0xA0, 0x40}));
}

}  // namespace
