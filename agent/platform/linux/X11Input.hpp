#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/InputPlatform.hpp"

// Input on an X11 desktop through XTest. The Mac key codes the input side posts are turned
// back into keysyms: the keys the viewer's Control, Super and Alt became (Command, Control,
// Option) go out as Control, Super and Alt again, and the letter keys as the letters of a US
// layout, found in the server's current keyboard map. Text is typed through its keysym; when
// no key of the map carries it at a usable level, a spare keycode is mapped to it, and the
// spare keycodes are unmapped when the input goes away. Modifier state on X11 comes from the
// modifier keys themselves, so the flags that come with each event need no separate handling. Any
// thread may post; calls are serialised on one connection.
class X11Input : public platform::InputPlatform {
 public:
  struct Options {
    std::string display;  // empty: $DISPLAY
    double doubleClickInterval = 0.4;
    // Puts text on the clipboard from the UI thread; without it clipboard text is dropped.
    std::function<void(const std::string&)> clipboard;
  };

  explicit X11Input(Options options);
  ~X11Input() override;

  void postMotion(platform::MouseEvent type, platform::Point at, platform::MouseButton button,
                  std::uint64_t flags) override;
  void postButton(platform::MouseEvent type, platform::Point at, platform::MouseButton button,
                  int clickState, std::uint64_t flags) override;
  void postScroll(int vertical, int horizontal, std::uint64_t flags) override;
  void postKey(std::uint16_t code, bool down, std::uint64_t flags) override;
  void postText(char32_t character, bool down) override;
  void setClipboard(const std::string& text) override;
  double uptime() override;
  double doubleClickInterval() override { return options_.doubleClickInterval; }

  // Whether input can be posted on `display` (empty: $DISPLAY): the server is reachable and
  // has the XTEST extension. The interactive application's "trusted for input" answer.
  static bool available(const std::string& display = {});

  // The keysym a Mac key code is posted as (0 when there is none).
  static std::uint32_t keysymFor(std::uint16_t code);
  // The keysym a character is typed through: Latin-1 as it is, the rest as Unicode keysyms.
  static std::uint32_t keysymOfText(char32_t character);

 private:
  struct State;
  Options options_;
  std::mutex lock_;
  std::unique_ptr<State> state_;
};
