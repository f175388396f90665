#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The program as the RFB client of a session: connected to the loopback bridge, asking for
// lossless Tight (then zlib, raw, CopyRect), decoding with FrameDecoder, reading updates until the
// whole screen has been painted and has then settled, and saving that picture as a PNG. The first
// complete picture comes a moment after the person allowed, while their screen still changes (the
// question giving way to the sharing bar), so it is not the one taken. Blocking; runs on a thread
// of its own while the bridge runs on the program's executor. When the picture is taken once the
// whole screen has arrived: after `settle` without a change, but no later than `longest` after the
// first complete picture (a clock or a video never settles); or, with `after`, once that long has
// passed since the session started.
struct SnapshotTiming {
  std::chrono::milliseconds settle{700};
  std::chrono::milliseconds longest{8000};
  std::optional<std::chrono::milliseconds> after;
};

struct SnapshotResult {
  int width = 0;
  int height = 0;
  std::uint64_t frames = 0;  // FramebufferUpdate messages received
  std::optional<std::chrono::milliseconds> firstCompleteFrame;
  std::optional<std::chrono::milliseconds> taken;  // when the saved picture was taken
  std::string error;                               // a sentence when no picture was saved
};

SnapshotResult takeSnapshot(int port, const std::string& file,
                            std::chrono::steady_clock::time_point start,
                            const SnapshotTiming& timing = {});
