#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Log.hpp"

// One remote desktop session of the desktop portal (org.freedesktop.portal.RemoteDesktop with
// a ScreenCast source of one monitor) on the user's session bus, through sd-bus. Starting it
// shows the desktop's own dialog; once the person has allowed it, the session stays for the
// life of this object and later streams reuse it, because RemoteDesktop version 1 offers no
// way to skip the dialog next time (only a ScreenCast-only session may persist, and that one
// has no input). It ends when the desktop closes it (its own stop control), and the next start
// asks again. Its own session bus connection (a Bus) dispatches the portal's signals on its
// thread; every call here may come from any thread. Input calls wait for the portal's reply,
// which keeps them in order.
namespace wayland {

class PortalSession {
 public:
  struct Options {
    platform::LogLine log;
    // How long the bus and a running portal may take to show what they offer.
    std::chrono::milliseconds probeWait{2000};
    // How long the bus may take to start a portal that is installed but not running yet (a
    // fresh portal starts its desktop's back ends first, which takes some seconds on a busy
    // machine). Desktops start their portal with the session, so this is rarely waited.
    std::chrono::milliseconds startWait{10000};
    // How long a start waits for the person to answer the desktop's dialog.
    std::chrono::milliseconds answerWait{60000};
    // Where a grant that lets the next session skip the dialog is kept (a portal whose
    // remote desktop sessions can persist); empty keeps none.
    std::string grantFile;
  };

  // What a started session streams: the PipeWire node and the monitor's size in the
  // portal's (logical) pixels, in which pointer positions are given too.
  struct Stream {
    std::uint32_t node = 0;
    int width = 0;
    int height = 0;
  };

  // Connects to the session bus and checks that the portal offers remote desktop and screen
  // casting; nullptr (with the reason in the log) when it does not.
  static std::unique_ptr<PortalSession> connect(Options options);
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  // The running session's stream, or a new session (the dialog) when none is running.
  // Throws platform::CaptureError: kCaptureDeclined when the person declined the dialog (or
  // did not answer in time), kCaptureFailedToStart for anything else.
  Stream start();
  // The stream of the running session, if one is running.
  std::optional<Stream> running() const;
  // A new PipeWire connection to the running session's streams (the caller owns the fd).
  // Throws platform::CaptureError (kCaptureFailedToStart).
  int openPipeWireRemote();
  // Called on the bus thread when the desktop closes the running session.
  void onClosed(std::function<void()> closed);

  // Input into the running session; dropped when none runs or the person did not allow
  // input. Positions are in the stream's pixels; buttons are evdev codes.
  void pointerMotion(double x, double y);
  void pointerButton(int button, bool pressed);
  void pointerAxisDiscrete(int axis, int steps);
  void keyboardKeysym(std::uint32_t keysym, bool pressed);

  struct State;

 private:
  explicit PortalSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace wayland
