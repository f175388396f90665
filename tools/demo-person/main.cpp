// The demo's stand-in for the person at the computer: on a private X server, it waits for the
// agent's window to ask, presses its last button (Allow) through XTest as a person would, and
// says so. Only the demo uses it, on a display it started itself.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "DesktopPerson.hpp"

namespace {

// A fingerprint of what a window shows, to see that a press changed it.
unsigned long long shown(Person& person, const Person::Box& box) {
  int width = 0, height = 0;
  const auto pixels = person.screen(width, height);
  unsigned long long sum = 1469598103934665603ull;
  for (int y = box.y; y < box.y + box.height && y < height; ++y) {
    for (int x = box.x; x < box.x + box.width && x < width; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
      sum = (sum ^ (pixels[i] | pixels[i + 1] << 8 | pixels[i + 2] << 16)) * 1099511628211ull;
    }
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  std::string display;
  int timeout = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--display") == 0) display = argv[i + 1];
    if (std::strcmp(argv[i], "--timeout") == 0) timeout = std::atoi(argv[i + 1]);
  }
  if (display.empty()) {
    std::fprintf(stderr, "usage: quillmarch-demo-person --display :N [--timeout SECONDS]\n");
    return 2;
  }
  Person person(display);
  if (!person.ok()) {
    std::fprintf(stderr, "The display %s couldn't be opened.\n", display.c_str());
    return 1;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto window = person.windowTitled("Quillmarch Agent");
    if (!window) continue;
    // Only the question has two buttons; before it a single Cancel sits where Allow will be.
    const auto buttons = person.questionButtons(*window);
    if (!buttons) continue;
    const auto button = std::optional<std::pair<int, int>>(buttons->second);
    // Press only a question that has settled: the same picture twice in a row.
    const auto before = shown(person, *window);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (shown(person, *window) != before) continue;
    person.click(button->first, button->second);
    for (int check = 0; check < 20; ++check) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      if (shown(person, *window) != before) {
        std::printf(
            "The stand-in for the person pressed Allow in the agent's window, as the person at "
            "the computer would.\n");
        return 0;
      }
    }
  }
  std::fprintf(stderr, "The agent's window never asked within %d seconds.\n", timeout);
  return 1;
}
