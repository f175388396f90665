#pragma once

#include <chrono>
#include <thread>

#include "VncClient.hpp"

// Xlib last (DesktopPerson.hpp carries it).
#include "DesktopPerson.hpp"

// Whether a click the viewer sends at (x, y) reaches the desktop: a window of the test's own,
// centred there, must receive the button press within 15 seconds.
inline bool clickReachesDesktop(Person& person, VncClient& vnc, int x, int y) {
  ::Display* d = person.display();
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = ButtonPressMask;
  const Window target =
      XCreateWindow(d, DefaultRootWindow(d), x - 60, y - 60, 120, 120, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(d, target);
  XSync(d, False);
  SendPointerEvent(vnc.raw(), x, y, rfbButton1Mask);
  SendPointerEvent(vnc.raw(), x, y, 0);
  bool pressed = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!pressed && std::chrono::steady_clock::now() < until) {
    vnc.pumpUntil([] { return true; });
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      pressed = pressed || (event.type == ButtonPress && event.xbutton.window == target);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XDestroyWindow(d, target);
  XSync(d, False);
  return pressed;
}
