/*
 * Switches a display to the mode that suits the viewer's window and later puts the old one back.
 * apply() notes the current mode, picks among the usable ones and returns a lease only if the
 * switch succeeded; restore() acts only while the applied mode is still the current one.
 */
#include "screen/DisplayModeLease.hpp"

#include <string>

#include "platform/UserTexts.hpp"

namespace {
std::string size(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}
}  // namespace

std::optional<DisplayModeLease> DisplayModeLease::apply(platform::DisplayModes& modes,
                                                        std::uint32_t display,
                                                        const AgentDisplay::Viewport& viewport,
                                                        const platform::LogLine& log) {
  const auto original = modes.current(display);
  if (!original) return std::nullopt;
  std::vector<platform::DisplayMode> usable;
  for (const auto& mode : modes.all(display)) {
    if (mode.usableForDesktop) usable.push_back(mode);
  }
  // Built one for one from usable, so the index found here also picks the full mode there.
  std::vector<AgentDisplay::Mode> candidates;
  for (const auto& mode : usable) candidates.push_back({mode.width, mode.height, mode.pixelWidth});
  const auto index = AgentDisplay::modeIndex(candidates, viewport);
  if (!index) {
    log("Auto resolution: no display mode fits " + size(viewport.width, viewport.height) +
        "; keeping the current display.");
    return std::nullopt;
  }
  const platform::DisplayMode& chosen = usable[*index];
  // With the size already right there is nothing to switch and nothing to undo, hence no lease.
  if (chosen.width == original->width && chosen.height == original->height) return std::nullopt;
  if (const int error = modes.set(display, chosen); error != 0) {
    log(texts::displayModeRefused(error));
    return std::nullopt;
  }
  log("Auto resolution: " + size(original->width, original->height) + " -> " +
      size(chosen.width, chosen.height) + ", viewer " + size(viewport.width, viewport.height) +
      ".");
  return DisplayModeLease(display, *original, chosen.id, log);
}

void DisplayModeLease::restore(platform::DisplayModes& modes) const {
  const auto current = modes.current(display_);
  // After a successful restore the applied mode is normally no longer current, so a second call
  // does nothing.
  if (!current || current->id != appliedId_) return;  // someone changed it since
  const int status = modes.set(display_, original_);
  log_("Auto resolution: restore " + size(original_.width, original_.height) + ", status " +
       std::to_string(status) + ".");
}
