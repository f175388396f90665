#include "SnapshotClient.hpp"

#include <rfb/rfbclient.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "PngFile.hpp"
#include "base/Errors.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// What the callbacks see: which pixels the updates have painted so far. An update may cover
// the screen in several rectangles, or even in several messages, so a picture counts as
// complete only once every pixel has been painted since the size was last set.
struct Progress {
  std::vector<std::uint8_t> painted;
  int width = 0, height = 0;
  std::size_t remaining = 0;
  std::uint64_t frames = 0;
  bool complete = false;
};

int kTag;  // its address identifies our data on the client

Progress& progressOf(rfbClient* client) {
  return *static_cast<Progress*>(rfbClientGetClientData(client, &kTag));
}

void paint(rfbClient* client, int x, int y, int w, int h) {
  Progress& p = progressOf(client);
  if (p.width != client->width || p.height != client->height) {
    p.width = client->width;
    p.height = client->height;
    p.painted.assign(static_cast<std::size_t>(p.width) * p.height, 0);
    p.remaining = p.painted.size();
  }
  for (int row = std::max(0, y); row < std::min(p.height, y + h); ++row) {
    for (int column = std::max(0, x); column < std::min(p.width, x + w); ++column) {
      std::uint8_t& cell = p.painted[static_cast<std::size_t>(row) * p.width + column];
      if (!cell) {
        cell = 1;
        --p.remaining;
      }
    }
  }
}

void finished(rfbClient* client) {
  Progress& p = progressOf(client);
  ++p.frames;
  if (p.width > 0 && p.remaining == 0) p.complete = true;
}

void quiet(const char*, ...) {}

struct ClientDeleter {
  void operator()(rfbClient* client) const { rfbClientCleanup(client); }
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

SnapshotResult takeSnapshot(int port, const std::string& file, Clock::time_point start) {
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
  client->GotFrameBufferUpdate = paint;
  client->FinishedFrameBufferUpdate = finished;
  int argc = 0;
  if (!rfbInitClient(client.get(), &argc, nullptr)) {
    client.release();  // libvncclient frees a client whose start failed
    result.error = "The session ended before the computer's screen arrived.";
    return result;
  }
  while (!progress.complete) {
    const int ready = WaitForMessage(client.get(), 500000);
    if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client.get()))) break;
  }
  result.frames = progress.frames;
  if (!progress.complete) {
    result.error = "The session ended before a complete picture of the screen arrived.";
    return result;
  }
  result.firstCompleteFrame =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  result.width = client->width;
  result.height = client->height;
  try {
    PngFile::write(file, result.width, result.height, rgbOf(client.get()));
  } catch (const ShareError& e) {
    result.error = e.description();
  }
  return result;
}
