#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ProgramRun.hpp"

// Xlib last (DesktopPerson.hpp carries it).
#include "DesktopPerson.hpp"

// Presses a button of the agent program's question on the person's X server (the last of the
// two, or the first) until the viewer program prints a line starting with one of `answers`;
// returns that line, or none after a minute of tries. `pressed` hears where the window stood
// when a button was pressed; `between` runs between tries.
inline std::optional<std::string> answerQuestion(
    Person& person, ProgramRun& viewer, bool last, const std::vector<std::string>& answers,
    const std::function<void(const Person::Box&)>& pressed = {},
    const std::function<void()>& between = {}) {
  for (int attempt = 0; attempt < 120; ++attempt) {
    // Only a question has two buttons side by side; the steps before it have one (Cancel).
    const auto window = person.windowTitled("Quillmarch Agent");
    if (const auto buttons = window ? person.questionButtons(*window) : std::nullopt) {
      const auto at = last ? buttons->second : buttons->first;
      if (pressed) pressed(*window);
      person.click(at.first, at.second);
    }
    if (between) between();
    while (const auto line = viewer.line(std::chrono::milliseconds(500))) {
      for (const auto& answer : answers) {
        if (line->rfind(answer, 0) == 0) return line;
      }
    }
  }
  return std::nullopt;
}
