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

// A libvncclient connection to 127.0.0.1, driven from the test's thread. A JPEG quality level
// (0 to 9) is listed only when one is given; the compression level only for Tight.
class VncClient {
 public:
  // `remoteCursor`: the client lists Cursor and PointerPos and draws the pointer itself;
  // `quality`: the JPEG quality level it lists, none when below 0.
  VncClient(int port, const char* encodings, bool desktopSize, int bitsPerSample, int bytesPerPixel,
            bool remoteCursor = false, int quality = -1) {
    rfbClientLog = rfbClientErr = quiet;
    client_ = rfbGetClient(bitsPerSample, 3, bytesPerPixel);
    client_->serverHost = strdup("127.0.0.1");
    client_->serverPort = port;
    client_->appData.encodingsString = encodings;
    client_->canHandleNewFBSize = desktopSize ? TRUE : FALSE;
    client_->appData.useRemoteCursor = remoteCursor ? TRUE : FALSE;
    client_->appData.enableJPEG = quality >= 0 ? TRUE : FALSE;
    client_->appData.qualityLevel = quality;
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

  // The client's format as ours.
  PixelFormat format() const {
    const rfbPixelFormat& f = client_->format;
    return {f.bitsPerPixel, f.depth,   f.bigEndian != 0, f.trueColour != 0, f.redMax,
            f.greenMax,     f.blueMax, f.redShift,       f.greenShift,      f.blueShift};
  }

  // What its framebuffer must hold for a BGRA source frame.
  std::vector<std::uint8_t> expected(std::span<const std::uint8_t> source) const {
    return referencePixels(format(), source);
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
