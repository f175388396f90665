#pragma once

#include <cstdint>
#include <string>

// The platform's input facilities as the screen's input side uses them: posting pointer,
// wheel and keyboard events, the clipboard, and the clock and double-click interval for
// counting clicks. The Linux implementation posts through XTest; tests use a recording fake.
// Posting may happen from any thread; `setClipboard` hands the text to the UI thread itself.
namespace platform {

enum class MouseEvent {
  moved,
  leftDragged,
  rightDragged,
  otherDragged,
  leftDown,
  leftUp,
  rightDown,
  rightUp,
  otherDown,
  otherUp,
};

enum class MouseButton { left, right, centre };

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Modifier flags as the input side carries them (the values of the Mac's event flags).
inline constexpr std::uint64_t kShiftFlag = 0x20000;
inline constexpr std::uint64_t kControlFlag = 0x40000;
inline constexpr std::uint64_t kOptionFlag = 0x80000;
inline constexpr std::uint64_t kCommandFlag = 0x100000;

class InputPlatform {
 public:
  virtual ~InputPlatform() = default;

  // A motion event (moved or dragged).
  virtual void postMotion(MouseEvent type, Point at, MouseButton button, std::uint64_t flags) = 0;
  // A button press or release with its click state (1 single, 2 double, ...).
  virtual void postButton(MouseEvent type, Point at, MouseButton button, int clickState,
                          std::uint64_t flags) = 0;
  // One wheel event in lines: positive is up (vertical) or left (horizontal).
  virtual void postScroll(int vertical, int horizontal, std::uint64_t flags) = 0;
  // A key by its Mac key code.
  virtual void postKey(std::uint16_t code, bool down, std::uint64_t flags) = 0;
  // A character typed as text, with no modifier flags.
  virtual void postText(char32_t character, bool down) = 0;
  virtual void setClipboard(const std::string& text) = 0;

  // Seconds since boot, and the system's double-click interval in seconds.
  virtual double uptime() = 0;
  virtual double doubleClickInterval() = 0;
};

}  // namespace platform
