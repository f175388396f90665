#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The program as the RFB client of a session: libvncclient connected to the loopback bridge,
// reading updates until the whole screen has been painted once, then saving that picture as a
// PNG. Blocking; runs on a thread of its own while the bridge runs on the program's executor.
struct SnapshotResult {
  int width = 0;
  int height = 0;
  std::uint64_t frames = 0;  // FramebufferUpdate messages received
  std::optional<std::chrono::milliseconds> firstCompleteFrame;
  std::string error;  // a sentence when no picture was saved
};

SnapshotResult takeSnapshot(int port, const std::string& file,
                            std::chrono::steady_clock::time_point start);
