#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/InputPlatform.hpp"
#include "platform/Log.hpp"
#include "platform/linux/wayland/WlrootsKeymap.hpp"

struct zwlr_virtual_pointer_v1;
struct zwp_virtual_keyboard_v1;

// Input on a wlroots desktop through a virtual pointer and a virtual keyboard of the agent's
// own, both kept for the life of the input (the compositor drops a device's state with it).
// Positions are in the points of the displays, which are the outputs' pixels placed at their
// layout positions; the pointer moves across the whole layout. Keys carry the keymap the agent
// writes (see WlrootsKeymap.hpp), and the modifier state is sent outright after each change,
// since the compositor derives none from a virtual keyboard's keys: the held modifier keys,
// or for text exactly the Shift its keysym needs. Any thread may post; calls are serialised.
namespace wayland::wlr {

class Session;

class WlrootsInput : public platform::InputPlatform {
 public:
  struct Options {
    double doubleClickInterval = 0.4;
    std::function<void(const std::string&)> clipboard;
    platform::LogLine log;
  };
  // Without the compositor's virtual devices, every event is dropped (said once in the log).
  WlrootsInput(std::shared_ptr<Session> session, Options options);
  ~WlrootsInput() override;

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

 private:
  void moveTo(platform::Point at);
  void key(std::uint32_t keycode, bool down);
  void sendModifiers(std::uint32_t depressed, std::uint32_t locked);
  bool sendKeymap();
  void finish();

  std::shared_ptr<Session> session_;
  Options options_;
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  Keymap keymap_;
  std::map<std::uint32_t, int> held_;           // keycodes down, and how many presses hold each
  std::map<std::uint32_t, int> heldModifiers_;  // modifier masks, by how many keys hold them
  std::uint32_t locked_ = 0;
  // Characters typed as text and down: their keycodes.
  std::map<char32_t, std::uint32_t> typed_;
};

}  // namespace wayland::wlr
