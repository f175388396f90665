#pragma once

#include <rfb/rfbclient.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ReferenceColour.hpp"
#include "rfb/PixelFormat.hpp"
#include "rfb/ScreenSource.hpp"

// A libvncclient connection to 127.0.0.1, driven from the test's thread.
class VncClient {
 public:
  // `remoteCursor`: the client lists Cursor and PointerPos and draws the pointer itself.
  VncClient(int port, const char* encodings, bool desktopSize, int bitsPerSample, int bytesPerPixel,
            bool remoteCursor = false) {
    rfbClientLog = rfbClientErr = quiet;
    client_ = rfbGetClient(bitsPerSample, 3, bytesPerPixel);
    client_->serverHost = strdup("127.0.0.1");
    client_->serverPort = port;
    client_->appData.encodingsString = encodings;
    client_->canHandleNewFBSize = desktopSize ? TRUE : FALSE;
    client_->appData.useRemoteCursor = remoteCursor ? TRUE : FALSE;
    int argc = 0;
    if (!rfbInitClient(client_, &argc, nullptr)) client_ = nullptr;  // freed by libvncclient
  }
  ~VncClient() {
    if (client_) rfbClientCleanup(client_);
  }

  bool connected() const { return client_ != nullptr; }
  rfbClient* raw() const { return client_; }
  FrameSize size() const { return {client_->width, client_->height}; }

  std::vector<std::uint8_t> framebuffer() const {
    const std::size_t n = static_cast<std::size_t>(client_->width) * client_->height *
                          client_->format.bitsPerPixel / 8;
    return {client_->frameBuffer, client_->frameBuffer + n};
  }

  // The client's format as ours, to compute what its framebuffer must hold.
  std::vector<std::uint8_t> expected(std::span<const std::uint8_t> source) const {
    const rfbPixelFormat& f = client_->format;
    PixelFormat format{f.bitsPerPixel, f.depth,   f.bigEndian != 0, f.trueColour != 0, f.redMax,
                       f.greenMax,     f.blueMax, f.redShift,       f.greenShift,      f.blueShift};
    return referencePixels(format, source);
  }

  // Handles server messages until `done` holds; false when the deadline passed first or the
  // connection failed.
  bool pumpUntil(const std::function<bool()>& done,
                 std::chrono::seconds deadline = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      const int ready = WaitForMessage(client_, 20000);
      if (ready < 0) return false;
      if (ready > 0 && !HandleRFBServerMessage(client_)) return false;
      if (ready == 0) SendIncrementalFramebufferUpdateRequest(client_);
    }
    return true;
  }

 private:
  static void quiet(const char*, ...) {}

  rfbClient* client_ = nullptr;
};
