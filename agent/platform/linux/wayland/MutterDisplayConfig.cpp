/*
 * Parses Mutter's monitor layout from one D-Bus reply into a DisplayState, derives screens and
 * display modes from it, and sends back a changed layout to switch a mode. The static readers walk
 * the message strictly in signature order, and a read that fails surfaces as BusError. The Modes
 * methods fetch a fresh state per call and keep none between calls. A mode's id is its index in
 * the monitor's list, so set() checks that index against the state it has just read before using
 * it.
 */
#include "platform/linux/wayland/MutterDisplayConfig.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>

namespace wayland::mutter {
namespace {

// sd-bus reports errors as negative errno values, hence the -r for strerror. Zero passes, since
// sd-bus also uses it for "nothing more to read".
void check(int r, const char* what) {
  if (r < 0) {
    throw BusError(
        {}, std::string("DisplayConfig: unexpected reply (") + what + "): " + std::strerror(-r));
  }
}

// Reads an array's elements, each by `element`, inside the container of `contents`.
void readArray(sd_bus_message* m, const char* contents, char elementType,
               const char* elementContents, const std::function<void()>& element) {
  check(sd_bus_message_enter_container(m, 'a', contents), contents);
  int r;
  // Entering returns 0 at the end of the array and a negative value on a type mismatch; both end
  // the loop, and the check after it tells them apart.
  while ((r = sd_bus_message_enter_container(m, elementType, elementContents)) > 0) {
    // The callback must consume the element completely, because sd-bus refuses to leave a
    // container that still has unread members.
    element();
    check(sd_bus_message_exit_container(m), elementContents);
  }
  check(r, elementContents);
  check(sd_bus_message_exit_container(m), contents);
}

// Reads an a{sv}: `entry` reads the values it knows (returning true), the others are skipped.
void readDict(sd_bus_message* m, const std::function<bool(const std::string&)>& entry) {
  readArray(m, "{sv}", 'e', "sv", [&] {
    const char* key = nullptr;
    check(sd_bus_message_read(m, "s", &key), "key");
    // An entry that returns false must have left the variant unread, otherwise this skip would hit
    // the wrong place in the message.
    if (!entry(key)) check(sd_bus_message_skip(m, "v"), "value");
  });
}

// A variant of one basic type, read into `out`; false (and nothing read) when it has another.
template <typename T>
bool readVariant(sd_bus_message* m, char type, T& out) {
  const char contents[2] = {type, 0};
  char peeked = 0;
  const char* peekedContents = nullptr;
  // Peeking does not advance the message, so after a false return the caller can still skip the
  // variant. Comparing the whole signature keeps a 'u' request from matching a variant holding
  // "au".
  if (sd_bus_message_peek_type(m, &peeked, &peekedContents) <= 0 || peeked != 'v' ||
      peekedContents == nullptr || std::strcmp(peekedContents, contents) != 0) {
    return false;
  }
  check(sd_bus_message_enter_container(m, 'v', contents), "variant");
  // T has to be the C type sd-bus writes for this type code; for 'b' that is a four-byte int, not
  // bool.
  check(sd_bus_message_read_basic(m, type, &out), "variant");
  check(sd_bus_message_exit_container(m), "variant");
  return true;
}

std::vector<std::string> readConnectors(sd_bus_message* m) {
  std::vector<std::string> connectors;
  readArray(m, "(ssss)", 'r', "ssss", [&] {
    // These pointers refer to memory inside the message, so the connector is copied into a string.
    // The other three are read just to get past them.
    const char *connector, *vendor, *product, *serial;
    check(sd_bus_message_read(m, "ssss", &connector, &vendor, &product, &serial), "monitor");
    connectors.emplace_back(connector);
  });
  return connectors;
}

// Expects the reader to be inside the monitor's struct already, as readArray leaves it, and
// consumes all three of its members.
Monitor readMonitor(sd_bus_message* m) {
  Monitor monitor;
  check(sd_bus_message_enter_container(m, 'r', "ssss"), "monitor");
  const char *connector, *vendor, *product, *serial;
  check(sd_bus_message_read(m, "ssss", &connector, &vendor, &product, &serial), "monitor");
  monitor.connector = connector;
  check(sd_bus_message_exit_container(m), "monitor");
  readArray(m, "(siiddada{sv})", 'r', "siiddada{sv}", [&] {
    MonitorMode mode;
    const char* id = nullptr;
    double refresh = 0;
    check(sd_bus_message_read(m, "siidd", &id, &mode.width, &mode.height, &refresh,
                              &mode.preferredScale),
          "mode");
    mode.id = id;
    const void* scales = nullptr;
    // The size comes back in bytes: 24 bytes are three scales. The array itself stays in the
    // message, so assign() copies it out.
    std::size_t size = 0;
    check(sd_bus_message_read_array(m, 'd', &scales, &size), "scales");
    const auto* values = static_cast<const double*>(scales);
    mode.scales.assign(values, values + size / sizeof(double));
    readDict(m, [&](const std::string& key) {
      int flag = 0;
      if (key == "is-current" && readVariant(m, 'b', flag)) {
        mode.current = flag != 0;
        return true;
      }
      return false;
    });
    monitor.modes.push_back(std::move(mode));
  });
  // None of the monitor's properties are used, but they must be consumed before the struct can be
  // exited.
  readDict(m, [](const std::string&) { return false; });
  return monitor;
}

// Odd transforms are the quarter turns, plain or flipped: 1 (90 degrees) swaps width and height, 2
// (180 degrees) does not.
bool swapsSides(std::uint32_t transform) { return (transform & 1) != 0; }

// 2880 pixels at scale 1.5 give 1920. A scale of zero or less leaves the pixel count as it is,
// which avoids the division.
int roundedDiv(int pixels, double scale) {
  return scale > 0 ? static_cast<int>(std::lround(pixels / scale)) : pixels;
}

}  // namespace

// Depends on the connector name alone, so an output keeps its id across separate state reads. Zero
// is remapped to 1 because mainDisplay() returns 0 for "no display".
std::uint32_t displayId(const std::string& connector) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : connector) {
    // Without the cast, a byte above 0x7F would be sign-extended where char is signed and flip the
    // upper bits of the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash == 0 ? 1 : hash;
}

// The pointer leads into this monitor's own mode list and is valid only as long as that list is.
// It is null when no mode is flagged current.
const MonitorMode* Monitor::currentMode() const {
  for (const auto& mode : modes) {
    if (mode.current) return &mode;
  }
  return nullptr;
}

const Monitor* DisplayState::monitor(const std::string& connector) const {
  for (const auto& m : monitors) {
    if (m.connector == connector) return &m;
  }
  return nullptr;
}

// Matches the first connector only, the one screens() names a logical monitor by; further
// connectors mirroring it are not found here.
const LogicalMonitor* DisplayState::logicalOf(const std::string& connector) const {
  for (const auto& l : logical) {
    if (!l.connectors.empty() && l.connectors.front() == connector) return &l;
  }
  return nullptr;
}

// Turns the mode to the monitor's orientation first, then scales it if the layout is in logical
// units. With layoutMode 1, transform 1 and scale 2, a 3840x2160 mode becomes 1080x1920 with
// pixelWidth 2160. In other layout modes the size stays in pixels.
platform::DisplayMode DisplayState::displayMode(const LogicalMonitor& l, const MonitorMode& mode,
                                                int index) const {
  const int pw = swapsSides(l.transform) ? mode.height : mode.width;
  const int ph = swapsSides(l.transform) ? mode.width : mode.height;
  platform::DisplayMode out;
  out.width = layoutMode == 1 ? roundedDiv(pw, l.scale) : pw;
  out.height = layoutMode == 1 ? roundedDiv(ph, l.scale) : ph;
  out.pixelWidth = pw;
  out.id = index;
  return out;
}

// Gives one screen per logical monitor, so mirrored outputs appear once. Those without a connector
// or a current mode are left out, as they have no size to report.
std::vector<Screen> DisplayState::screens() const {
  std::vector<Screen> out;
  for (const auto& l : logical) {
    if (l.connectors.empty()) continue;
    const Monitor* m = monitor(l.connectors.front());
    const MonitorMode* mode = m ? m->currentMode() : nullptr;
    if (!mode) continue;
    const auto dm = displayMode(l, *mode, 0);
    Screen s;
    s.connector = l.connectors.front();
    s.display.id = displayId(s.connector);
    s.display.width = dm.width;
    s.display.height = dm.height;
    s.display.origin = {static_cast<double>(l.x), static_cast<double>(l.y)};
    s.pixelWidth = dm.pixelWidth;
    s.pixelHeight = swapsSides(l.transform) ? mode->width : mode->height;
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<Screen> DisplayState::screen(std::uint32_t display) const {
  // The loop keeps the temporary vector alive while it runs, and the match is returned by value,
  // so nothing refers to the vector afterwards.
  for (auto& s : screens()) {
    if (s.display.id == display) return s;
  }
  return std::nullopt;
}

std::uint32_t DisplayState::mainDisplay() const {
  for (const auto& l : logical) {
    if (l.primary && !l.connectors.empty()) return displayId(l.connectors.front());
  }
  return 0;
}

// The reads follow the reply's order: serial, monitors, logical monitors, properties. The serial
// is kept because set() must hand it back with a new configuration.
DisplayState currentState(Bus& bus) {
  DisplayState state;
  bus.call(kDisplayConfigName, kDisplayConfigPath, kDisplayConfigName, "GetCurrentState", {},
           [&](sd_bus_message* m) {
             check(sd_bus_message_read(m, "u", &state.serial), "serial");
             readArray(m, "((ssss)a(siiddada{sv})a{sv})", 'r', "(ssss)a(siiddada{sv})a{sv}",
                       [&] { state.monitors.push_back(readMonitor(m)); });
             readArray(m, "(iiduba(ssss)a{sv})", 'r', "iiduba(ssss)a{sv}", [&] {
               LogicalMonitor l;
               int primary = 0;
               check(sd_bus_message_read(m, "iidub", &l.x, &l.y, &l.scale, &l.transform, &primary),
                     "logical monitor");
               l.primary = primary != 0;
               l.connectors = readConnectors(m);
               readDict(m, [](const std::string&) { return false; });
               state.logical.push_back(std::move(l));
             });
             readDict(m, [&](const std::string& key) {
               // If the key or the type differs, this is false with the value still unread, so
               // readDict skips it and layoutMode keeps its initial value.
               return key == "layout-mode" && readVariant(m, 'u', state.layoutMode);
             });
           });
  return state;
}

Modes::Modes(std::shared_ptr<Bus> bus, platform::LogLine log)
    : bus_(std::move(bus)), log_(std::move(log)) {}

std::optional<platform::DisplayMode> Modes::current(std::uint32_t display) {
  try {
    const auto state = currentState(*bus_);
    const auto s = state.screen(display);
    if (!s) return std::nullopt;
    const LogicalMonitor* l = state.logicalOf(s->connector);
    const Monitor* m = state.monitor(s->connector);
    // The index of the current mode becomes its id, the same numbering all() gives. A missing
    // logical monitor or monitor ends the loop at once and leads to nullopt.
    for (std::size_t i = 0; l && m && i < m->modes.size(); ++i) {
      if (m->modes[i].current) return state.displayMode(*l, m->modes[i], static_cast<int>(i));
    }
  } catch (const BusError& e) {
    if (log_) log_(std::string("Mutter display modes: ") + e.what());
  }
  return std::nullopt;
}

std::vector<platform::DisplayMode> Modes::all(std::uint32_t display) {
  std::vector<platform::DisplayMode> out;
  try {
    const auto state = currentState(*bus_);
    const auto s = state.screen(display);
    if (!s) return out;
    const LogicalMonitor* l = state.logicalOf(s->connector);
    const Monitor* m = state.monitor(s->connector);
    for (std::size_t i = 0; l && m && i < m->modes.size(); ++i) {
      // Sizes use the logical monitor's present scale, the same calculation set() compares with,
      // so a listed mode can be found again by its size.
      out.push_back(state.displayMode(*l, m->modes[i], static_cast<int>(i)));
    }
  } catch (const BusError& e) {
    if (log_) log_(std::string("Mutter display modes: ") + e.what());
  }
  return out;
}

// Returns 0 on success, -ENODEV when the display is not in the layout, -EINVAL when no mode has
// the wanted size, and -EIO when a bus call or its reply fails.
int Modes::set(std::uint32_t display, const platform::DisplayMode& wanted) {
  try {
    const auto state = currentState(*bus_);
    const auto s = state.screen(display);
    const LogicalMonitor* target = s ? state.logicalOf(s->connector) : nullptr;
    const Monitor* monitor = s ? state.monitor(s->connector) : nullptr;
    if (!target || !monitor) return -ENODEV;
    // The mode by its index, as listed; if the list changed meanwhile, by its size.
    const MonitorMode* chosen = nullptr;
    auto fits = [&](std::size_t i) {
      const auto dm = state.displayMode(*target, monitor->modes[i], 0);
      return dm.width == wanted.width && dm.height == wanted.height;
    };
    const auto index = static_cast<std::size_t>(wanted.id);
    // The index is tried first because it tells apart modes of equal size, such as two refresh
    // rates; the search below takes the first one that fits.
    if (wanted.id >= 0 && index < monitor->modes.size() && fits(index)) {
      chosen = &monitor->modes[index];
    }
    for (std::size_t i = 0; !chosen && i < monitor->modes.size(); ++i) {
      if (fits(i)) chosen = &monitor->modes[i];
    }
    if (!chosen) return -EINVAL;

    bus_->call(kDisplayConfigName, kDisplayConfigPath, kDisplayConfigName, "ApplyMonitorsConfig",
               [&](sd_bus_message* m) {
                 const std::uint32_t temporary = 1;
                 sd_bus_message_append(m, "uu", state.serial, temporary);
                 sd_bus_message_open_container(m, 'a', "(iiduba(ssa{sv}))");
                 // The call describes the complete layout, so the logical monitors that do not
                 // change are sent back too, with their position, scale and current mode.
                 for (const auto& l : state.logical) {
                   double scale = l.scale;
                   // Compares addresses: target points into state.logical, so the loop must go by
                   // reference, as a copy would never match.
                   if (&l == target) {
                     // The scale must be one the new mode supports.
                     bool supported = false;
                     // The tolerance absorbs floating-point differences. If the scale is 2 and the
                     // chosen mode offers only 1 and 1.25, its preferred scale is sent instead.
                     for (double c : chosen->scales) supported |= std::fabs(c - scale) < 1e-4;
                     if (!supported) scale = chosen->preferredScale;
                   }
                   sd_bus_message_open_container(m, 'r', "iiduba(ssa{sv})");
                   sd_bus_message_append(m, "iidub", l.x, l.y, scale, l.transform,
                                         static_cast<int>(l.primary));
                   sd_bus_message_open_container(m, 'a', "(ssa{sv})");
                   for (const auto& connector : l.connectors) {
                     const Monitor* mon = state.monitor(connector);
                     // Only the connector being changed gets the chosen mode. Mirrors in the same
                     // logical monitor keep their own current mode, since mode ids belong to one
                     // monitor's list.
                     const MonitorMode* mode = &l == target && connector == s->connector ? chosen
                                               : mon ? mon->currentMode()
                                                     : nullptr;
                     if (!mode) continue;
                     // The final 0 is the entry count of an empty property dictionary.
                     sd_bus_message_append(m, "(ssa{sv})", connector.c_str(), mode->id.c_str(), 0);
                   }
                   // Containers close innermost first: the connector array, then the logical
                   // monitor's struct.
                   sd_bus_message_close_container(m);
                   sd_bus_message_close_container(m);
                 }
                 sd_bus_message_close_container(m);
                 sd_bus_message_append(m, "a{sv}", 0);
               });
    return 0;
  } catch (const BusError& e) {
    if (log_) log_(std::string("Mutter display modes: ") + e.what());
    return -EIO;
  }
}

}  // namespace wayland::mutter
