#pragma once

#include <memory>
#include <string>

#include "platform/Log.hpp"
#include "platform/linux/wayland/Bus.hpp"

// The clipboard of one Mutter remote desktop session: text set here is offered as the
// desktop's clipboard (the session becomes its owner), and when an application pastes, Mutter
// asks the session for it (SelectionTransfer) and is handed the text through a pipe of its own.
namespace wayland::mutter {

class Clipboard {
 public:
  // Enables the clipboard on `session`, whose signals come from `sender`; throws BusError when
  // Mutter refuses.
  Clipboard(std::shared_ptr<Bus> bus, const std::string& sender, std::string session,
            platform::LogLine log);
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // Makes `text` the clipboard's content.
  void set(std::string text);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<Bus::Match> transfers_;
};

}  // namespace wayland::mutter
