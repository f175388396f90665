/*
 * Turns the server's active RandR monitors into displays with an id, a size and an origin in
 * root-window pixels. The lookups by id and for the primary monitor build on the same listing,
 * which is queried afresh on each call, so they follow monitors as they come and go.
 */
#include "platform/linux/X11Monitors.hpp"

#include <X11/extensions/Xrandr.h>

#include "platform/linux/X11.hpp"

namespace x11 {

namespace {

bool haveRandr(::Display* display) {
  int event = 0, error = 0, major = 0, minor = 0;
  // XRRGetMonitors came with RandR 1.5, so an older server is treated as having no monitors to
  // list.
  return XRRQueryExtension(display, &event, &error) && XRRQueryVersion(display, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 5));
}

platform::Display wholeScreen(::Display* display) {
  platform::Display d;
  d.id = 0;
  d.width = DisplayWidth(display, DefaultScreen(display));
  d.height = DisplayHeight(display, DefaultScreen(display));
  return d;
}

}  // namespace

namespace {

struct MonitorList {
  std::vector<platform::Display> displays;
  std::optional<std::uint32_t> primary;  // the monitor marked primary, if any
};

MonitorList list(::Display* display) {
  MonitorList out;
  if (haveRandr(display)) {
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = info[i];
      platform::Display d;
      // The first output's id stands for the monitor, matching the output id X11DisplayModes
      // takes; a monitor without outputs goes by its name atom.
      d.id = m.noutput > 0 ? static_cast<std::uint32_t>(m.outputs[0])
                           : static_cast<std::uint32_t>(m.name);
      d.width = m.width;
      d.height = m.height;
      d.origin = {static_cast<double>(m.x), static_cast<double>(m.y)};
      if (d.width <= 0 || d.height <= 0) continue;
      if (m.primary && !out.primary) out.primary = d.id;
      out.displays.push_back(d);
    }
    if (info) XRRFreeMonitors(info);
  }
  // The list thus has at least one entry, which primaryMonitor relies on when it takes the front.
  if (out.displays.empty()) out.displays.push_back(wholeScreen(display));
  return out;
}

}  // namespace

std::vector<platform::Display> monitors(::Display* display) { return list(display).displays; }

std::optional<platform::Display> monitor(::Display* display, std::uint32_t id) {
  for (const auto& d : monitors(display)) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

std::uint32_t primaryMonitor(::Display* display) {
  const auto all = list(display);
  if (all.primary) return *all.primary;
  if (haveRandr(display)) {
    // The primary output decides only when no listed monitor is flagged primary, and it matches
    // only as a monitor's first output.
    const RROutput primary = XRRGetOutputPrimary(display, DefaultRootWindow(display));
    for (const auto& d : all.displays) {
      if (primary != None && d.id == primary) return d.id;
    }
  }
  return all.displays.front().id;
}

}  // namespace x11
