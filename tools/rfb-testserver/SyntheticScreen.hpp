#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rfb/ScreenSource.hpp"

// A deterministic, animated screen for the development server, interop tests and benchmarks.
// Each scenario changes a region of a fixed background at a fixed rate; frame number n of a
// scenario is always the same picture, so a test can render what a viewer must show.
// Thread-safe: `advance` may run on a timer while sessions capture.
class SyntheticScreen : public ScreenSource {
 public:
  enum class Scenario { idle, typing, scroll, video, fullscreen, resize };

  static std::optional<Scenario> parseScenario(std::string_view name);

  // How many frames a second the scenario changes (0 for idle).
  static int framesPerSecond(Scenario scenario);

  // The size of frame `frame`: the resize scenario alternates with 1440 × 900 every 2 s.
  static FrameSize sizeAt(Scenario scenario, FrameSize size, std::uint64_t frame);

  // Draws frame `frame` (BGRA) into `into`, which holds sizeAt(...) pixels.
  static void render(Scenario scenario, FrameSize size, std::uint64_t frame,
                     std::span<std::uint8_t> into);

  SyntheticScreen(Scenario scenario, FrameSize size);

  // Moves to frame `frame`.
  void show(std::uint64_t frame);

  FrameSize size() const override;
  bool capture(std::span<std::uint8_t> into, int width, int height) override;

 private:
  const Scenario scenario_;
  const FrameSize base_;
  mutable std::mutex mutex_;
  FrameSize size_;
  std::vector<std::uint8_t> pixels_;
};
