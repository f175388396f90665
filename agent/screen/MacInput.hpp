#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/InputPlatform.hpp"
#include "rfb/InputSink.hpp"
#include "rfb/KeySyms.hpp"

// The input side of the shared screen: turns the viewer's RFB pointer, key and clipboard
// input into platform input events, keeping the button mask, the held modifiers and their
// flags, and the last click for click counting. Called from the RFB read task, one call at a
// time (no lock needed); `releaseEverything` after that task has ended.
class MacInput : public InputSink {
 public:
  struct Geometry {
    int width = 0;  // framebuffer (stream) size
    int height = 0;
    int displayWidth = 0;  // display size in points
    int displayHeight = 0;
    platform::Point origin;  // the display's top-left corner on the desktop
  };

  explicit MacInput(platform::InputPlatform& platform) : platform_(platform) {}

  void setGeometry(const Geometry& geometry) { geometry_ = geometry; }

  void pointer(int x, int y, std::uint8_t buttons) override;
  void key(std::uint32_t keysym, bool down) override;
  void clipboard(const std::string& text) override;

  // Lets go of held modifier keys and pressed buttons (at the display's top-left corner).
  void releaseEverything();

  std::uint64_t flags() const { return flags_; }

 private:
  struct Click {
    int button;  // the RFB mask bit
    double time;
    platform::Point point;
    int count;
  };

  platform::Point toDisplay(int x, int y) const;

  platform::InputPlatform& platform_;
  Geometry geometry_;
  std::uint8_t buttons_ = 0;
  std::uint64_t flags_ = 0;
  std::map<std::uint16_t, KeySyms::Modifier> heldModifiers_;
  std::optional<Click> lastClick_;
};
