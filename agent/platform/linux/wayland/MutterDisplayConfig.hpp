#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DisplayModes.hpp"
#include "platform/Log.hpp"
#include "platform/ScreenPlatform.hpp"
#include "platform/linux/wayland/Bus.hpp"

// GNOME's monitor configuration (org.gnome.Mutter.DisplayConfig) as the Mutter desktop uses
// it: the monitors and their modes, the logical monitors they make up, and temporary mode
// changes. A display is a logical monitor, named by a number derived from the connector of
// its first monitor, so that it keeps its id while the connector stays.
namespace wayland::mutter {

struct MonitorMode {
  std::string id;
  int width = 0;  // pixels
  int height = 0;
  double preferredScale = 1;
  std::vector<double> scales;
  bool current = false;
};

struct Monitor {
  std::string connector;
  std::vector<MonitorMode> modes;
  const MonitorMode* currentMode() const;
};

struct LogicalMonitor {
  int x = 0;
  int y = 0;
  double scale = 1;
  std::uint32_t transform = 0;
  bool primary = false;
  std::vector<std::string> connectors;
};

// One logical monitor as a display: its connector, its place in points, and the size of its
// pictures (and of a screen cast stream of it) in pixels.
struct Screen {
  std::string connector;
  platform::Display display;
  int pixelWidth = 0;
  int pixelHeight = 0;
};

struct DisplayState {
  std::uint32_t serial = 0;
  std::vector<Monitor> monitors;
  std::vector<LogicalMonitor> logical;
  std::uint32_t layoutMode = 1;  // 1: logical sizes are pixels / scale; 2: physical pixels

  const Monitor* monitor(const std::string& connector) const;
  std::vector<Screen> screens() const;
  std::optional<Screen> screen(std::uint32_t display) const;
  std::uint32_t mainDisplay() const;
  // A mode's size in points on the logical monitor it would be used by.
  platform::DisplayMode displayMode(const LogicalMonitor& logical, const MonitorMode& mode,
                                    int index) const;
  const LogicalMonitor* logicalOf(const std::string& connector) const;
};

inline constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
inline constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

// The id of the display whose first monitor is on `connector` (never 0).
std::uint32_t displayId(const std::string& connector);

// Throws BusError.
DisplayState currentState(Bus& bus);

// Display modes through DisplayConfig: the modes of the display's first monitor; a mode is
// set as a temporary configuration, which GNOME does not keep past the session.
class Modes : public platform::DisplayModes {
 public:
  Modes(std::shared_ptr<Bus> bus, platform::LogLine log);
  std::optional<platform::DisplayMode> current(std::uint32_t display) override;
  std::vector<platform::DisplayMode> all(std::uint32_t display) override;
  int set(std::uint32_t display, const platform::DisplayMode& mode) override;

 private:
  std::shared_ptr<Bus> bus_;
  platform::LogLine log_;
};

}  // namespace wayland::mutter
