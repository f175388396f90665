/*
 * Discards posted input and clipboard text, and answers the two timing questions with constants,
 * so sessions can run without touching the real desktop.
 */
#pragma once

#include <cstdint>
#include <string>

#include "platform/InputPlatform.hpp"

// Input that goes nowhere, for tests whose sessions never need to post anything.
class NullInputPlatform : public platform::InputPlatform {
 public:
  void postMotion(platform::MouseEvent, platform::Point, platform::MouseButton,
                  std::uint64_t) override {}
  void postButton(platform::MouseEvent, platform::Point, platform::MouseButton, int,
                  std::uint64_t) override {}
  void postScroll(int, int, std::uint64_t) override {}
  void postKey(std::uint16_t, bool, std::uint64_t) override {}
  void postText(char32_t, bool) override {}
  void setClipboard(const std::string&) override {}
  // Time stands still here: two calls are always zero apart, whatever happened between them.
  double uptime() override { return 0; }
  double doubleClickInterval() override { return 0.5; }
};
