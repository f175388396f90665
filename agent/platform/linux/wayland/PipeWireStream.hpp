#pragma once

#include <cstdint>
#include <memory>

#include "platform/linux/wayland/FrameFeed.hpp"

// Reads one PipeWire video node (a compositor's screen cast) on its own PipeWire thread and
// hands each picture, and the pointer where the stream carries it as metadata, to a FrameFeed.
// Shared-memory BGRx/BGRA buffers are what the compositors offer without a GPU.
namespace wayland {

class PipeWireStream {
 public:
  // `remoteFd`: a PipeWire connection handed over by a portal, which the stream takes over;
  // -1 connects to the user's own PipeWire daemon. `node`: the node to read.
  PipeWireStream(int remoteFd, std::uint32_t node, FrameFeed& feed);
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // Throws platform::CaptureError (kCaptureFailedToStart) when PipeWire can't be reached or
  // the node can't be connected. When the node goes away later, the feed's `end` is called.
  void start();
  void stop() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace wayland
