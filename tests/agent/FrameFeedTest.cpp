/*
 * Feeds hand-made pictures and pointer reports into a wayland::FrameFeed and checks the samples it
 * hands to its sink. Picture builds the input pixels and Collected keeps the samples under a lock,
 * so they may arrive from another thread. A test sends a change, takes the resulting sample with
 * next(), and only then sends the following change, which keeps each change paired with its own
 * frame. Pixels are compared by colour alone, through each side's own row length.
 */
#include "platform/linux/wayland/FrameFeed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// A picture in B, G, R, X with rows `stride` bytes apart, each pixel a function of its place.
struct Picture {
  // The stride counts bytes, padding included: a 100 pixel wide picture with 12 bytes of padding
  // has rows of 412 bytes.
  int width, height, stride;
  std::vector<std::uint8_t> bytes;
  Picture(int w, int h, int padding = 0) : width(w), height(h), stride(w * 4 + padding) {
    // The padding keeps this value, because set() writes inside the width only. A reader that took
    // rows to be width * 4 bytes long would pick it up as pixels and fail the comparison.
    bytes.assign(static_cast<std::size_t>(stride) * h, 0xee);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) set(x, y, static_cast<std::uint32_t>(x * 7 + y * 131));
    }
  }
  // The colour is 0xRRGGBB and goes into memory blue first: 0x102030 becomes the bytes 30 20 10,
  // then the filler. Nothing checks the range, so x and y must lie inside the picture.
  void set(int x, int y, std::uint32_t rgb) {
    std::uint8_t* p = bytes.data() + static_cast<std::size_t>(y) * stride + x * 4;
    p[0] = rgb & 0xff;
    p[1] = (rgb >> 8) & 0xff;
    p[2] = (rgb >> 16) & 0xff;
    p[3] = 0x5a;  // the fourth byte is not a colour
  }
  void fill(int x0, int y0, int w, int h, std::uint32_t rgb) {
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) set(x, y, rgb);
    }
  }
  const std::uint8_t* at(int x, int y) const {
    return bytes.data() + static_cast<std::size_t>(y) * stride + x * 4;
  }
};

// The sink captures this object's address, so a Collected must outlive the feed that calls it. The
// tests get that by declaring it before the feed, since locals are destroyed in reverse order.
class Collected {
 public:
  std::function<void(const platform::Sample&)> sink() {
    return [this](const platform::Sample& s) {
      std::lock_guard guard(lock_);
      samples_.push_back(s);
      arrived_.notify_all();
    };
  }
  // Hands out samples in order of arrival, at once if one is already waiting. The time limit turns
  // a frame that never comes into a failed test instead of a hang.
  platform::Sample next() {
    std::unique_lock guard(lock_);
    const bool came = arrived_.wait_for(guard, std::chrono::seconds(20),
                                        [&] { return samples_.size() > taken_; });
    if (!came) throw std::runtime_error("no sample came");
    return samples_[taken_++];
  }
  // Counts every sample so far, including those next() has already returned.
  std::size_t count() {
    std::lock_guard guard(lock_);
    return samples_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<platform::Sample> samples_;
  std::size_t taken_ = 0;
};

bool sameColour(const std::uint8_t* a, const std::uint8_t* b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// The assertions leave just this helper on a mismatch; the calling test is marked as failed but
// runs on.
void expectMatches(const platform::Frame& frame, const Picture& picture) {
  ASSERT_EQ(frame.width, picture.width);
  ASSERT_EQ(frame.height, picture.height);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const std::uint8_t* f =
          frame.pixels.data() + static_cast<std::size_t>(y) * frame.bytesPerRow + x * 4;
      ASSERT_TRUE(sameColour(f, picture.at(x, y))) << "at " << x << "," << y;
    }
  }
}

TEST(FrameFeed, PicturesBecomeFramesWithTheirChangedAreaAndUnchangedOnesSendNothing) {
  Collected got;
  wayland::FrameFeed feed(100, 60, got.sink());
  Picture picture(100, 60, 12);  // rows with padding, as compositors' buffers often have
  feed.picture(picture.bytes.data(), picture.stride, picture.width, picture.height);
  auto first = got.next();
  ASSERT_EQ(first.status, platform::FrameStatus::complete);
  ASSERT_TRUE(first.image);
  expectMatches(*first.image, picture);
  EXPECT_FALSE(first.image->changed);  // nothing came before it

  // The same picture again changes nothing; a caret-sized change costs about its tile.
  feed.picture(picture.bytes.data(), picture.stride, picture.width, picture.height);
  picture.fill(40, 20, 2, 10, 0x102030);
  feed.picture(picture.bytes.data(), picture.stride, picture.width, picture.height);
  auto second = got.next();
  ASSERT_TRUE(second.image && second.image->changed);
  expectMatches(*second.image, picture);
  const FrameArea changed = *second.image->changed;
  EXPECT_LE(changed.x, 40);
  EXPECT_LE(changed.y, 20);
  // The filled block covers columns 40 to 41 and rows 20 to 29, so the area has to reach at least
  // 42 and 30, both exclusive.
  EXPECT_GE(changed.x + changed.width, 42);
  EXPECT_GE(changed.y + changed.height, 30);
  // At most 1024 of the frame's 6000 pixels may be reported for a change of 20 pixels.
  EXPECT_LE(changed.width * changed.height, 32 * 32);

  // Every later change makes a frame of its own once the one before was taken.
  for (int n = 1; n <= 4; ++n) {
    // Both the place and the colour differ in every round, so no round can look like a repeat of
    // the one before.
    picture.fill(n * 10, 40, 4, 4, 0x405060 + n);
    feed.picture(picture.bytes.data(), picture.stride, picture.width, picture.height);
    auto next = got.next();
    ASSERT_TRUE(next.image && next.image->changed) << "change " << n;
    expectMatches(*next.image, picture);
  }

  feed.end();
  const auto last = got.next();
  EXPECT_EQ(last.status, platform::FrameStatus::stopped);
  EXPECT_FALSE(last.image);
  // One first frame, one for the small block, four from the loop and the final stopped sample make
  // seven; a frame for the repeated picture would make eight.
  EXPECT_EQ(got.count(), 7u);  // the repeated picture made no frame
}

TEST(FrameFeed, ScalesToTheStreamSizeAndFollowsASourceThatChangesSize) {
  Collected got;
  wayland::FrameFeed feed(50, 30, got.sink());
  Picture big(100, 60);
  // With a single colour the scaled pixels have one right value, whichever way the scaling mixes
  // neighbours.
  big.fill(0, 0, 100, 60, 0x406080);
  feed.picture(big.bytes.data(), big.stride, big.width, big.height);
  auto first = got.next();
  ASSERT_TRUE(first.image);
  EXPECT_EQ(first.image->width, 50);
  EXPECT_EQ(first.image->height, 30);
  // Blue lies first in memory, so 0x406080 gives 0x80 at byte 0 and 0x40 at byte 2.
  EXPECT_EQ(first.image->pixels[0], 0x80);
  EXPECT_EQ(first.image->pixels[2], 0x40);

  // Smaller than the stream this time: the picture is enlarged and the frame stays 50 pixels wide.
  Picture small(25, 15);
  small.fill(0, 0, 25, 15, 0x102030);
  feed.picture(small.bytes.data(), small.stride, small.width, small.height);
  auto second = got.next();
  ASSERT_TRUE(second.image);
  EXPECT_EQ(second.image->width, 50);
  EXPECT_FALSE(second.image->changed);  // a new size: the whole frame is new
  EXPECT_EQ(second.image->pixels[0], 0x30);
}

TEST(FrameFeed, DrawsThePointerTheSourceReportsApartAndCountsItsMoves) {
  Collected got;
  wayland::FrameFeed feed(64, 64, got.sink());
  Picture picture(64, 64);
  picture.fill(0, 0, 64, 64, 0);
  wayland::CursorShape arrow;
  arrow.width = arrow.height = 4;
  arrow.xhot = arrow.yhot = 1;
  arrow.argb.assign(16, 0xffffffff);
  // Index 14 is row 3, column 2. Undoing the premultiplication gives 0x40 * 255 / 0x80 = 127.5,
  // which is expected as 128 when the shape is read back below.
  arrow.argb[14] = 0x80404040;  // half transparent, premultiplied
  EXPECT_FALSE(feed.leavePointerOut(true)) << "no shape yet: the pointer is in the pictures";
  feed.cursorShape(arrow);
  feed.cursorPosition(platform::Point{10, 10});
  feed.picture(picture.bytes.data(), picture.stride, picture.width, picture.height);
  auto first = got.next();
  ASSERT_TRUE(first.image);
  auto pixel = [](const platform::Frame& f, int x, int y) {
    return f.pixels[static_cast<std::size_t>(y) * f.bytesPerRow + x * 4];
  };
  // The hot spot (1, 1) sits on the reported position (10, 10), so the 4 by 4 shape covers 9 to 12
  // both ways and 13 is already outside.
  EXPECT_EQ(pixel(*first.image, 9, 9), 0xff);
  EXPECT_EQ(pixel(*first.image, 12, 12), 0xff);
  EXPECT_EQ(pixel(*first.image, 13, 13), 0);

  // Moving the pointer alone makes a frame whose change covers where it was and where it is.
  feed.cursorPosition(platform::Point{40, 30});
  auto moved = got.next();
  ASSERT_TRUE(moved.image && moved.image->changed);
  EXPECT_EQ(pixel(*moved.image, 9, 9), 0);
  EXPECT_EQ(pixel(*moved.image, 40, 30), 0xff);
  // The old place spans 9 to 12 both ways; the new one spans columns 39 to 42 and rows 29 to 32.
  // The box around both starts at (9, 9) and is 34 wide and 24 high.
  EXPECT_EQ(*moved.image->changed, (FrameArea{9, 9, 34, 24}));

  // Left out for a viewer that draws it: the frame loses the pointer and carries it apart, not
  // premultiplied; a move then changes no pixel.
  EXPECT_TRUE(feed.leavePointerOut(true));
  auto apart = got.next();
  ASSERT_TRUE(apart.image && apart.image->pointer && apart.image->changed);
  EXPECT_EQ(pixel(*apart.image, 40, 30), 0);
  EXPECT_EQ(*apart.image->changed, (FrameArea{39, 29, 4, 4}));
  EXPECT_EQ(apart.image->pointerAt, (FramePoint{40, 30}));
  const PointerShape& shape = *apart.image->pointer;
  EXPECT_EQ((std::vector<int>{shape.width, shape.height, shape.xhot, shape.yhot}),
            (std::vector<int>{4, 4, 1, 1}));
  ASSERT_EQ(shape.bgra.size(), 64u);
  EXPECT_EQ(std::vector<std::uint8_t>(shape.bgra.begin(), shape.bgra.begin() + 4),
            (std::vector<std::uint8_t>{255, 255, 255, 255}));
  // Four bytes per pixel put index 14 at byte 56.
  EXPECT_EQ(std::vector<std::uint8_t>(shape.bgra.begin() + 56, shape.bgra.begin() + 60),
            (std::vector<std::uint8_t>{128, 128, 128, 128}));
  feed.cursorPosition(platform::Point{20, 20});
  auto quiet = got.next();
  ASSERT_TRUE(quiet.image && quiet.image->changed);
  // An empty area says that no pixel changed, whereas a missing one, as after a new source size,
  // says that the whole frame is new.
  EXPECT_TRUE(quiet.image->changed->empty());
  EXPECT_EQ(quiet.image->pointerAt, (FramePoint{20, 20}));
  EXPECT_EQ(pixel(*quiet.image, 20, 20), 0);

  // Drawn in again once the viewer no longer draws it.
  EXPECT_FALSE(feed.leavePointerOut(false));
  // Switching the mode makes a frame by itself; no new picture or pointer report is needed.
  auto drawn = got.next();
  ASSERT_TRUE(drawn.image);
  EXPECT_FALSE(drawn.image->pointer);
  EXPECT_EQ(pixel(*drawn.image, 20, 20), 0xff);
}

TEST(FrameFeed, RefusesPicturesThatDoNotDescribeTheirBytes) {
  Collected got;
  wayland::FrameFeed feed(10, 10, got.sink());
  Picture picture(10, 10);
  feed.picture(picture.bytes.data(), 8, 10, 10);  // rows shorter than the width
  feed.picture(picture.bytes.data(), 40, 0, 10);  // no width
  feed.picture(nullptr, 40, 10, 10);              // no pixels
  feed.picture(picture.bytes.data(), picture.stride, 10, 10);
  // The refused pictures were sent first, so a sample made from one of them would turn up here or
  // raise the count below.
  auto first = got.next();
  ASSERT_TRUE(first.image);
  expectMatches(*first.image, picture);
  EXPECT_EQ(got.count(), 1u);
}

}  // namespace
