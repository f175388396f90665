#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "display/AgentDisplay.hpp"
#include "platform/DisplayModes.hpp"
#include "platform/Log.hpp"

// A display-mode change made so that the display fits the viewer's window for one session,
// and its undoing. Owned by the session's screen; `restore` puts the original mode back only
// if nobody changed the mode since. Both write what they did to the log given to `apply`.
class DisplayModeLease {
 public:
  // Switches `display` to the mode that best fits `viewport`; none when nothing changed.
  static std::optional<DisplayModeLease> apply(platform::DisplayModes& modes, std::uint32_t display,
                                               const AgentDisplay::Viewport& viewport,
                                               const platform::LogLine& log);

  void restore(platform::DisplayModes& modes) const;

  std::uint32_t display() const { return display_; }
  const platform::DisplayMode& original() const { return original_; }
  std::int32_t appliedId() const { return appliedId_; }

 private:
  DisplayModeLease(std::uint32_t display, platform::DisplayMode original, std::int32_t applied,
                   platform::LogLine log)
      : display_(display), original_(original), appliedId_(applied), log_(std::move(log)) {}

  std::uint32_t display_;
  platform::DisplayMode original_;
  std::int32_t appliedId_;
  platform::LogLine log_;
};
