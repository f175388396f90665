// The person at a private X server, for the browser tests (which are Node scripts and have no
// Xlib): presses the agent's Allow or Decline as a person would, writes the screen as a PPM
// picture, or shows a window that reports the clicks and typed text it receives.
//
//   x11-person --display :N press allow|decline [--timeout S]   prints "pressed X Y"
//   x11-person --display :N screen FILE                         writes P6 PPM of the root
//   x11-person --display :N target X Y W H                      prints "ready", "click X Y",
//                                                               "text T"; ends when stdin ends
//   x11-person --display :N paint                               changes the whole screen about
//                                                               30 times a second until stdin ends
//   x11-person --display :N type                                types into a 200x30 line about
//                                                               10 characters a second until
//                                                               stdin ends
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "DesktopPerson.hpp"

namespace {

int press(Person& person, bool allow, int timeout) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto window = person.windowTitled("Quillmarch Agent");
    if (!window) continue;
    // Only the question has two buttons; before it a single Cancel sits where Allow will be.
    const auto buttons = person.questionButtons(*window);
    if (!buttons) continue;
    const auto at = allow ? buttons->second : buttons->first;
    person.click(at.first, at.second);
    std::printf("pressed %d %d\n", at.first, at.second);
    return 0;
  }
  std::fprintf(stderr, "The agent's window never asked within %d seconds.\n", timeout);
  return 1;
}

int screen(Person& person, const char* path) {
  int width = 0, height = 0;
  const auto bgra = person.screen(width, height);
  FILE* out = std::fopen(path, "wb");
  if (!out) return 1;
  std::fprintf(out, "P6\n%d %d\n255\n", width, height);
  std::string rgb(static_cast<std::size_t>(width) * height * 3, '\0');
  for (std::size_t i = 0, o = 0; i + 3 < bgra.size(); i += 4, o += 3) {
    rgb[o] = static_cast<char>(bgra[i + 2]);
    rgb[o + 1] = static_cast<char>(bgra[i + 1]);
    rgb[o + 2] = static_cast<char>(bgra[i]);
  }
  const bool written = std::fwrite(rgb.data(), 1, rgb.size(), out) == rgb.size();
  return std::fclose(out) == 0 && written ? 0 : 1;
}

int target(Person& person, int x, int y, int width, int height) {
  ::Display* d = person.display();
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = ButtonPressMask | KeyPressMask;
  attributes.background_pixel = 0x20c080;
  const Window window =
      XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                    static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect | CWEventMask | CWBackPixel, &attributes);
  XMapRaised(d, window);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == ButtonPress) {
        // Typed text comes to this window once it has been clicked, as a person's would.
        XSetInputFocus(d, window, RevertToParent, CurrentTime);
        std::printf("click %d %d\n", event.xbutton.x_root, event.xbutton.y_root);
      } else if (event.type == KeyPress) {
        char text[32] = {};
        KeySym keysym = 0;
        const int n = XLookupString(&event.xkey, text, sizeof text - 1, &keysym, nullptr);
        if (n > 0 && static_cast<unsigned char>(text[0]) >= 0x20) {
          std::printf("text %.*s\n", n, text);
        } else if (const char* name = XKeysymToString(keysym)) {
          std::printf("key %s\n", name);
        }
      }
      std::fflush(stdout);
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    ::poll(fds, 2, 500);
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[64];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return 0;
    }
  }
}

// A client that redraws the whole screen with new content on every round: the heaviest load a
// viewer meets (video, scrolling a full-screen page).
int paint(Person& person) {
  ::Display* d = person.display();
  const Window root = DefaultRootWindow(d);
  XWindowAttributes a;
  XGetWindowAttributes(d, root, &a);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window window = XCreateWindow(d, root, 0, 0, static_cast<unsigned>(a.width),
                                      static_cast<unsigned>(a.height), 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XMapRaised(d, window);
  GC gc = XCreateGC(d, window, 0, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  for (unsigned round = 0;; ++round) {
    constexpr int kBand = 24;
    for (int y = 0; y < a.height; y += kBand) {
      const unsigned v = round * 2654435761u + static_cast<unsigned>(y) * 40503u;
      XSetForeground(d, gc, v & 0xffffff);
      XFillRectangle(d, window, gc, 0, y, static_cast<unsigned>(a.width), kBand);
    }
    XSync(d, False);
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 33) > 0) {
      char buffer[64];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return 0;
    }
  }
}

// Someone typing: a character-sized mark and the caret after it, ten times a second, on a
// 200 x 30 line that starts again when full. The load of a person writing a message, the same
// for every viewer whatever sends the keys.
int type(Person& person) {
  ::Display* d = person.display();
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0xffffff;
  constexpr int kX = 400, kY = 300, kWidth = 200, kHeight = 30, kAdvance = 9;
  const Window window =
      XCreateWindow(d, DefaultRootWindow(d), kX, kY, kWidth, kHeight, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(d, window);
  GC gc = XCreateGC(d, window, 0, nullptr);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);
  int column = 0;
  for (unsigned typed = 0;; ++typed) {
    if (column + 2 * kAdvance > kWidth) {
      XClearWindow(d, window);
      column = 0;
    }
    // The character: a few strokes that differ from one key to the next.
    XSetForeground(d, gc, 0x202020);
    const unsigned shape = typed * 2654435761u;
    for (int stroke = 0; stroke < 4; ++stroke) {
      if ((shape >> (stroke * 3)) & 1) {
        XFillRectangle(d, window, gc, 8 + column + (stroke & 1) * 4, 8 + stroke * 3, 3,
                       12 - stroke * 2);
      }
    }
    XFillRectangle(d, window, gc, 8 + column, 18, 7, 2);
    column += kAdvance;
    // The caret moves on past it.
    XSetForeground(d, gc, 0xffffff);
    XFillRectangle(d, window, gc, 8 + column - 2, 6, 1, 18);
    XSetForeground(d, gc, 0x000000);
    XFillRectangle(d, window, gc, 8 + column, 6, 1, 18);
    XSync(d, False);
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 100) > 0) {
      char buffer[64];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "--display") != 0) {
    std::fprintf(stderr, "usage: x11-person --display :N press|screen|target …\n");
    return 2;
  }
  Person person(argv[2]);
  if (!person.ok()) {
    std::fprintf(stderr, "The display %s couldn't be opened.\n", argv[2]);
    return 1;
  }
  const std::string command = argv[3];
  if (command == "press" && argc >= 5) {
    const int timeout =
        argc >= 7 && std::strcmp(argv[5], "--timeout") == 0 ? std::atoi(argv[6]) : 60;
    return press(person, std::strcmp(argv[4], "decline") != 0, timeout);
  }
  if (command == "paint") return paint(person);
  if (command == "type") return type(person);
  if (command == "screen" && argc >= 5) return screen(person, argv[4]);
  if (command == "target" && argc >= 8) {
    return target(person, std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]),
                  std::atoi(argv[7]));
  }
  std::fprintf(stderr, "usage: x11-person --display :N press|screen|target …\n");
  return 2;
}
