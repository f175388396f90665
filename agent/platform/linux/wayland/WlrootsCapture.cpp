#include "platform/linux/wayland/WlrootsCapture.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/linux/wayland/WlrootsClient.hpp"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace wayland::wlr {

namespace {

constexpr auto kCopyInterval = std::chrono::microseconds(1000000 / 15);
constexpr auto kAnswerWait = std::chrono::seconds(2);
constexpr int kMaxSide = 16384;
constexpr std::size_t kMaxBuffer = std::size_t{1} << 28;

// The shared-memory formats the agent reads: 32 bits a pixel, blue first in memory, or red
// first (then swapped).
bool blueFirst(std::uint32_t format) {
  return format == WL_SHM_FORMAT_ARGB8888 || format == WL_SHM_FORMAT_XRGB8888;
}
bool redFirst(std::uint32_t format) {
  return format == WL_SHM_FORMAT_ABGR8888 || format == WL_SHM_FORMAT_XBGR8888;
}

}  // namespace

struct WlrootsCapture::Copier {
  std::unique_ptr<Connection> connection;
  std::uint32_t output = 0;
  // The frame in flight and what the compositor said of it.
  zwlr_screencopy_frame_v1* frame = nullptr;
  struct Shape {
    std::uint32_t format = 0, width = 0, height = 0, stride = 0;
    friend bool operator==(const Shape&, const Shape&) = default;
  };
  Shape offer;
  bool offered = false, ready = false, failed = false;
  std::uint32_t flags = 0;
  // The buffer the copies go into, as the agent made it.
  Shape made;
  int fd = -1;
  void* pixels = MAP_FAILED;
  std::size_t size = 0;
  wl_buffer* buffer = nullptr;
  std::vector<std::uint8_t> scratch;

  ~Copier() {
    drop();
    release();
  }

  bool outputThere() const { return connection->outputs().count(output) > 0; }

  static void onBuffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format,
                       std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
    auto& c = *static_cast<Copier*>(data);
    c.offer = {format, width, height, stride};
    c.offered = true;
  }
  static void onFlags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
    static_cast<Copier*>(data)->flags = flags;
  }
  static void onReady(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                      std::uint32_t) {
    static_cast<Copier*>(data)->ready = true;
  }
  static void onFailed(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<Copier*>(data)->failed = true;
  }
  // The feed finds the changed tiles itself; the boxes need not be kept.
  static void onDamage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                       std::uint32_t, std::uint32_t) {}

  // Asks for the next picture; the buffer it needs is offered at once.
  bool request() {
    static const zwlr_screencopy_frame_v1_listener listener = {onBuffer, onFlags, onReady, onFailed,
                                                               onDamage};
    const auto it = connection->outputs().find(output);
    if (it == connection->outputs().end()) return false;
    offered = ready = failed = false;
    flags = 0;
    frame =
        zwlr_screencopy_manager_v1_capture_output(connection->screencopy(), 1, it->second.proxy);
    zwlr_screencopy_frame_v1_add_listener(frame, &listener, this);
    return true;
  }

  void drop() {
    if (frame) zwlr_screencopy_frame_v1_destroy(frame);
    frame = nullptr;
  }

  void release() {
    if (buffer) wl_buffer_destroy(buffer);
    buffer = nullptr;
    if (pixels != MAP_FAILED) munmap(pixels, size);
    pixels = MAP_FAILED;
    if (fd >= 0) ::close(fd);
    fd = -1;
    made = {};
  }

  // A buffer of the offered shape, made anew when the shape changed; false, with the reason,
  // when the offer can't be read or is out of bounds, or no buffer could be made.
  bool fit(std::string& why) {
    const Shape& o = offer;
    if (!blueFirst(o.format) && !redFirst(o.format)) {
      why = "The compositor offers its screen in a pixel format the agent can't read.";
      return false;
    }
    if (o.width == 0 || o.height == 0 || o.width > kMaxSide || o.height > kMaxSide ||
        o.stride < o.width * 4 || o.stride % 4 != 0 || o.stride > o.width * 4 + 4096 ||
        std::size_t{o.stride} * o.height > kMaxBuffer) {
      why = "The compositor offers a screen buffer of an unusable size.";
      return false;
    }
    if (buffer && made == o) return true;
    release();
    size = std::size_t{o.stride} * o.height;
    fd = memfd_create("quillmarch-screen", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      why = "No memory could be shared with the compositor.";
      return false;
    }
    // The compositor could shrink a file it could write; sealed, it can't.
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
      why = "No memory could be shared with the compositor.";
      return false;
    }
    wl_shm_pool* pool = wl_shm_create_pool(connection->shm(), fd, static_cast<std::int32_t>(size));
    buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(o.width),
                                       static_cast<std::int32_t>(o.height),
                                       static_cast<std::int32_t>(o.stride), o.format);
    wl_shm_pool_destroy(pool);
    made = o;
    return true;
  }

  void copy() {
    if (connection->screencopyVersion() >= 2) {
      zwlr_screencopy_frame_v1_copy_with_damage(frame, buffer);
    } else {
      zwlr_screencopy_frame_v1_copy(frame, buffer);
    }
  }

  // Hands the buffer's picture to the feed, turned upright and blue first where needed.
  void deliver(FrameFeed& feed) {
    const auto* source = static_cast<const std::uint8_t*>(pixels);
    const int width = static_cast<int>(made.width), height = static_cast<int>(made.height);
    const std::size_t stride = made.stride;
    const bool flip = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
    if (!flip && blueFirst(made.format)) {
      feed.picture(source, static_cast<int>(stride), width, height);
      return;
    }
    scratch.resize(stride * made.height);
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* from =
          source + stride * static_cast<std::size_t>(flip ? height - 1 - y : y);
      std::uint8_t* to = scratch.data() + stride * static_cast<std::size_t>(y);
      if (blueFirst(made.format)) {
        std::memcpy(to, from, stride);
        continue;
      }
      for (int x = 0; x < width; ++x) {
        to[4 * x] = from[4 * x + 2];
        to[4 * x + 1] = from[4 * x + 1];
        to[4 * x + 2] = from[4 * x];
        to[4 * x + 3] = from[4 * x + 3];
      }
    }
    feed.picture(scratch.data(), static_cast<int>(stride), width, height);
  }
};

WlrootsCapture::WlrootsCapture(std::uint32_t output, int width, int height,
                               std::function<void(const platform::Sample&)> deliver)
    : output_(output), feed_(width, height, std::move(deliver)) {}

WlrootsCapture::~WlrootsCapture() {
  stop();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void WlrootsCapture::start() {
  if (thread_.joinable()) return;
  auto c = std::make_unique<Copier>();
  c->output = output_;
  const auto deadline = Clock::now() + kAnswerWait;
  try {
    c->connection = std::make_unique<Connection>(kAnswerWait);
  } catch (const std::exception& e) {
    throw platform::CaptureError(platform::kCaptureFailedToStart, e.what());
  }
  if (!c->connection->screencopy() || !c->connection->shm()) {
    throw platform::CaptureError(platform::kCaptureFailedToStart,
                                 "The compositor offers no screen copies.");
  }
  if (!c->request()) {
    throw platform::CaptureError(platform::kCaptureNoSource, "The display is not there any more.");
  }
  const auto answered =
      c->connection->dispatchUntil([&] { return c->offered || c->failed; }, deadline);
  if (answered != Connection::Wait::done || !c->offered) {
    throw platform::CaptureError(platform::kCaptureFailedToStart,
                                 "The compositor did not offer a copy of the display.");
  }
  std::string why;
  if (!c->fit(why)) throw platform::CaptureError(platform::kCaptureFailedToStart, why);
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw platform::CaptureError(platform::kCaptureFailedToStart,
                                 "The capture could not be started.");
  }
  copier_ = std::move(c);
  thread_ = std::thread([this] { run(); });
}

void WlrootsCapture::stop() noexcept {
  if (thread_.joinable()) {
    const char byte = 0;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    thread_.join();
  }
  copier_.reset();
  feed_.stop();
}

void WlrootsCapture::run() {
  Copier& c = *copier_;
  Connection& connection = *c.connection;
  const int wake = wake_[0];
  auto lastRequest = Clock::now();
  int failures = 0;
  for (;;) {
    // The frame in flight has its offer: copy into the buffer, and wait for the picture.
    std::string why;
    if (!c.fit(why)) break;
    c.copy();
    // A copy that waits for damage may wait as long as the screen stays still.
    const auto until =
        connection.screencopyVersion() >= 2 ? Clock::time_point::max() : Clock::now() + kAnswerWait;
    auto waited = connection.dispatchUntil([&] { return c.ready || c.failed || !c.outputThere(); },
                                           until, wake);
    if (waited == Connection::Wait::woken) return;
    if (waited == Connection::Wait::lost || !c.outputThere()) break;
    if (c.ready) {
      failures = 0;
      c.deliver(feed_);
    } else {
      ++failures;  // the output may be off for now; ask again, less and less often
    }
    c.drop();
    // At most 15 copies a second, and after failures up to one a second.
    const auto pause = failures == 0 ? kCopyInterval
                                     : std::min<std::chrono::microseconds>(kCopyInterval * failures,
                                                                           std::chrono::seconds(1));
    waited = connection.dispatchUntil([] { return false; }, lastRequest + pause, wake);
    if (waited == Connection::Wait::woken) return;
    if (waited == Connection::Wait::lost) break;
    lastRequest = Clock::now();
    if (!c.request()) break;
    waited = connection.dispatchUntil([&] { return c.offered || c.failed || !c.outputThere(); },
                                      lastRequest + kAnswerWait, wake);
    if (waited == Connection::Wait::woken) return;
    if (waited != Connection::Wait::done || !c.offered) break;
  }
  // The output or the compositor is gone (or answers no more): the stream ends.
  feed_.end();
}

}  // namespace wayland::wlr
