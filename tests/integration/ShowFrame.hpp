#pragma once

#include <vector>

#include "Fakes.hpp"
#include "SyntheticScreen.hpp"

// Renders a scenario's frame at a given size into a FakeScreen.
inline void show(FakeScreen& screen, SyntheticScreen::Scenario scenario, FrameSize size,
                 std::uint64_t frame) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size.width) * size.height * 4);
  SyntheticScreen::render(scenario, size, frame, pixels);
  if (screen.size() != size) screen.resize(size);
  screen.fill(pixels);
}
