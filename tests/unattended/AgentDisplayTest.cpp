/*
 * Checks the arithmetic that turns a viewer's requested sizes into a viewport, a picture size,
 * screen coordinates and a display mode, where nullopt stands for a request that can't be used.
 */
#include "display/AgentDisplay.hpp"

#include <gtest/gtest.h>

using namespace AgentDisplay;

TEST(AgentDisplay, ViewportsHeightsAndSizes) {
  EXPECT_EQ(Viewport::make(319, 900), std::nullopt);
  EXPECT_EQ(Viewport::make(10000, 900), std::nullopt);
  EXPECT_EQ(Viewport::make(1440, 199), std::nullopt);
  // Sizes beyond 3840x2160 are reduced to it, while a width of 10000 is refused outright.
  EXPECT_EQ(Viewport::make(5000, 3000), (Viewport{3840, 2160}));
  EXPECT_EQ(Viewport::make(320, 200), (Viewport{320, 200}));
  EXPECT_EQ(validHeight(720), 720);
  EXPECT_EQ(validHeight(1081), std::nullopt);
  EXPECT_EQ(validHeight(std::nullopt), std::nullopt);
  EXPECT_EQ(size(2560, 1440, 720), (Size{1280, 720}));
  EXPECT_EQ(size(1366, 768, 480), (Size{854, 480}));      // 853.75 rounds to 854
  EXPECT_EQ(size(1920, 1080, 1080), (Size{1920, 1080}));  // not less than the height
  // 900 is below the source height, yet the size stays as it is.
  EXPECT_EQ(size(1920, 1080, 900), (Size{1920, 1080}));
  EXPECT_EQ(size(1920, 1080, std::nullopt), (Size{1920, 1080}));
}

TEST(AgentDisplay, ScreenCoordinatesMapEndsToEnds) {
  EXPECT_EQ(screenCoordinate(0, 1280, 2560), 0);
  EXPECT_EQ(screenCoordinate(1279, 1280, 2560), 2559);
  // Positions outside the picture are clamped to its last or first pixel.
  EXPECT_EQ(screenCoordinate(5000, 1280, 2560), 2559);
  EXPECT_EQ(screenCoordinate(-5, 1280, 2560), 0);
  EXPECT_EQ(screenCoordinate(700, 1920, 1920), 700);
  // A picture one pixel wide has no span to scale by.
  EXPECT_EQ(screenCoordinate(3, 1, 100), 0);
}

TEST(AgentDisplay, ModeChoicePrefersAreaThenPixelWidth) {
  const std::vector<Mode> modes = {{640, 400, 640},   {1280, 800, 1280}, {1440, 900, 1440},
                                   {1440, 900, 2880}, {1440, 900, 2880}, {1920, 1200, 3840}};
  // Indices 3 and 4 are equal; the first wins, ahead of index 2 with fewer pixels.
  EXPECT_EQ(modeIndex(modes, {1600, 1000}), 3u);  // 640x400 is too low to be a candidate
  EXPECT_EQ(modeIndex(modes, {1920, 1200}), 5u);
  EXPECT_EQ(modeIndex(modes, {1300, 850}), 1u);
  EXPECT_EQ(modeIndex(modes, {1000, 700}), std::nullopt);
}
