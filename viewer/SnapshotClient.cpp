#include "SnapshotClient.hpp"

#include <rfb/rfbclient.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "PngFile.hpp"
#include "base/Errors.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// What the callbacks see: which pixels the updates have painted so far. An update may cover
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
  bool tooLarge = false;  // the computer announced a screen larger than kMostPixels
  std::string announced;  // and this size
};

int kTag;  // its address identifies our data on the client

// The largest screen taken: 8192x4320 pixels (an 8K display, or three 4K ones side by side),
// 135 MiB at 4 bytes a pixel; and no side longer than 16384 pixels.
constexpr std::uint64_t kMostPixels = 8192ull * 4320ull;
constexpr int kMostSide = 16384;

Progress& progressOf(rfbClient* client) {
  return *static_cast<Progress*>(rfbClientGetClientData(client, &kTag));
}

void paint(rfbClient* client, int x, int y, int w, int h) {
  Progress& p = progressOf(client);
  if (p.width != client->width || p.height != client->height) {
    p.width = client->width;
    p.height = client->height;
    p.painted.assign(static_cast<std::size_t>(p.width) * p.height, false);
    p.remaining = p.painted.size();
    p.complete = false;
  }
  for (int row = std::max(0, y); row < std::min(p.height, y + h); ++row) {
    for (int column = std::max(0, x); column < std::min(p.width, x + w); ++column) {
      auto cell = p.painted[static_cast<std::size_t>(row) * p.width + column];
      if (!cell) {
        cell = true;
        --p.remaining;
      }
    }
  }
}

void finished(rfbClient* client) {
  Progress& p = progressOf(client);
  ++p.frames;
  if (p.width <= 0 || p.remaining != 0) return;
  // Whether the picture changed: a server may well repaint what did not.
  const std::size_t bytes = static_cast<std::size_t>(p.width) * p.height * 4;
  const std::size_t print = std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(client->frameBuffer), bytes));
  const Clock::time_point now = Clock::now();
  if (!p.complete) {
    p.complete = true;
    p.completeAt = p.lastChange = now;
  } else if (print != p.fingerprint) {
    p.lastChange = now;
  }
  p.fingerprint = print;
}

void quiet(const char*, ...) {}

// The framebuffer for the size the computer announced, which it chooses: a hostile one could
// announce 16384x16384 (1 GiB) in a few bytes, or change size again and again. A screen
// larger than kMostPixels is refused. The buffer comes zeroed from calloc, which for large
// sizes maps pages that cost memory only once painted.
rfbBool allocateFramebuffer(rfbClient* client) {
  std::free(client->frameBuffer);
  client->frameBuffer = nullptr;
  const auto pixels = static_cast<std::uint64_t>(std::max(client->width, 0)) *
                      static_cast<std::uint64_t>(std::max(client->height, 0));
  if (pixels == 0 || pixels > kMostPixels || client->width > kMostSide ||
      client->height > kMostSide) {
    Progress& p = progressOf(client);
    p.tooLarge = true;
    p.announced = std::to_string(client->width) + "x" + std::to_string(client->height);
    return FALSE;
  }
  client->frameBuffer = static_cast<std::uint8_t*>(
      std::calloc(pixels, static_cast<std::size_t>(client->format.bitsPerPixel / 8)));
  return client->frameBuffer != nullptr;
}

std::string tooLargeError(const Progress& p) {
  return "The computer's screen (" + p.announced + ") is larger than this program takes.";
}

struct ClientDeleter {
  void operator()(rfbClient* client) const {
    // libvncclient leaves the framebuffer to whoever allocated it.
    std::free(client->frameBuffer);
    client->frameBuffer = nullptr;
    rfbClientCleanup(client);
  }
};

// The client's framebuffer (32 bits, the format asked for below) as RGB bytes.
std::vector<std::uint8_t> rgbOf(const rfbClient* client) {
  const rfbPixelFormat& f = client->format;
  const std::size_t pixels = static_cast<std::size_t>(client->width) * client->height;
  std::vector<std::uint8_t> rgb(pixels * 3);
  auto scale = [](std::uint32_t value, std::uint32_t max) {
    return static_cast<std::uint8_t>(max == 255 ? value : value * 255 / (max ? max : 1));
  };
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t p;
    std::memcpy(&p, client->frameBuffer + i * 4, 4);
    rgb[i * 3] = scale((p >> f.redShift) & f.redMax, f.redMax);
    rgb[i * 3 + 1] = scale((p >> f.greenShift) & f.greenMax, f.greenMax);
    rgb[i * 3 + 2] = scale((p >> f.blueShift) & f.blueMax, f.blueMax);
  }
  return rgb;
}

}  // namespace

SnapshotResult takeSnapshot(int port, const std::string& file, Clock::time_point start,
                            const SnapshotTiming& timing) {
  SnapshotResult result;
  rfbClientLog = rfbClientErr = quiet;
  Progress progress;
  // 8 bits per sample, 4 bytes per pixel: every colour exactly, whatever the screen's depth.
  std::unique_ptr<rfbClient, ClientDeleter> client(rfbGetClient(8, 3, 4));
  rfbClientSetClientData(client.get(), &kTag, &progress);
  client->serverHost = strdup("127.0.0.1");
  client->serverPort = port;
  client->appData.encodingsString = "zlib raw";
  client->appData.useRemoteCursor = FALSE;
  client->canHandleNewFBSize = TRUE;
  client->MallocFrameBuffer = allocateFramebuffer;
  client->GotFrameBufferUpdate = paint;
  client->FinishedFrameBufferUpdate = finished;
  int argc = 0;
  if (!rfbInitClient(client.get(), &argc, nullptr)) {
    client.release();  // libvncclient frees a client whose start failed (not its framebuffer)
    result.error = progress.tooLarge ? tooLargeError(progress)
                                     : "The session ended before the computer's screen arrived.";
    return result;
  }
  std::optional<Clock::time_point> firstComplete;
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
    const int ready = WaitForMessage(client.get(), 50000);
    // A session that ends after a complete picture leaves its last one to save.
    if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client.get()))) break;
  }
  result.frames = progress.frames;
  if (progress.tooLarge) {
    result.error = tooLargeError(progress);
    return result;
  }
  if (!progress.complete) {
    result.error = "The session ended before a complete picture of the screen arrived.";
    return result;
  }
  result.firstCompleteFrame = std::chrono::duration_cast<std::chrono::milliseconds>(
      firstComplete.value_or(Clock::now()) - start);
  result.taken = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  result.width = client->width;
  result.height = client->height;
  try {
    PngFile::write(file, result.width, result.height, rgbOf(client.get()));
  } catch (const ShareError& e) {
    result.error = e.description();
  }
  return result;
}
