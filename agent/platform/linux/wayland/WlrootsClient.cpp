/*
 * Keeps one client connection to the Wayland compositor and turns the outputs it reports into the
 * agent's displays and pointer positions. The constructor makes two round trips: registry events
 * bind the globals and give each output an entry in outputs_, and later events fill that entry
 * through a pointer to it. Events are handled only while a dispatching call runs, so outputs_
 * stays unchanged between such calls. displaysOf and toLayout read that map through the same
 * placing step, so a point on a display leads back to the output it was made from.
 */
#include "platform/linux/wayland/WlrootsClient.hpp"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace wayland::wlr {

namespace {

// Sizes and positions a compositor reports are believed only within these bounds.
constexpr int kMaxSide = 16384;
// Applied on both sides of zero, since layouts may reach left of or above their origin. Outputs at
// both ends span at most 2 * 1048576 + 16384 units, whose sixteenths in toLayout (33816576) still
// fit 32 bits.
constexpr int kMaxPosition = 1 << 20;
constexpr std::size_t kMaxOutputs = 64;

int bounded(std::int32_t value, int low, int high) { return std::clamp<int>(value, low, high); }

// Takes the lower of the two versions: more than the compositor offers is a protocol error, and
// more than wanted could bring events the listeners have no entry for. T must match `interface`,
// because the cast is unchecked.
template <typename T>
T* bind(wl_registry* registry, std::uint32_t name, const wl_interface* interface,
        std::uint32_t offered, std::uint32_t wanted) {
  return static_cast<T*>(wl_registry_bind(registry, name, interface, std::min(offered, wanted)));
}

}  // namespace

// Nested in Connection so that these plain C callbacks can reach its private members. `data` is
// the Connection for registry events and the Output for an output's own events.
struct Connection::Handlers {
  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto& c = *static_cast<Connection*>(data);
    const std::string_view what(interface);
    if (what == wl_output_interface.name) {
      // An output beyond the limit is never bound, and its removal later finds no entry.
      if (c.outputs_.size() < kMaxOutputs) c.addOutput(name, version);
    } else if (what == wl_shm_interface.name && !c.shm_) {
      c.shm_ = bind<wl_shm>(registry, name, &wl_shm_interface, version, 1);
    } else if (what == wl_seat_interface.name && !c.seat_) {
      c.seat_ = bind<wl_seat>(registry, name, &wl_seat_interface, version, 1);
    } else if (what == zwlr_screencopy_manager_v1_interface.name && !c.screencopy_) {
      // No higher than the generated header knows. The capture reads this version to decide
      // whether it may ask for copies that wait for damage.
      c.screencopyVersion_ =
          std::min<std::uint32_t>(version, zwlr_screencopy_manager_v1_interface.version);
      c.screencopy_ = bind<zwlr_screencopy_manager_v1>(
          registry, name, &zwlr_screencopy_manager_v1_interface, version, c.screencopyVersion_);
    } else if (what == zwlr_virtual_pointer_manager_v1_interface.name && !c.pointers_) {
      c.pointers_ = bind<zwlr_virtual_pointer_manager_v1>(
          registry, name, &zwlr_virtual_pointer_manager_v1_interface, version, 1);
    } else if (what == zwp_virtual_keyboard_manager_v1_interface.name && !c.keyboards_) {
      c.keyboards_ = bind<zwp_virtual_keyboard_manager_v1>(
          registry, name, &zwp_virtual_keyboard_manager_v1_interface, version, 1);
    } else if (what == zxdg_output_manager_v1_interface.name && !c.xdgOutputs_) {
      c.xdgOutputs_ = bind<zxdg_output_manager_v1>(registry, name,
                                                   &zxdg_output_manager_v1_interface, version, 2);
      // Outputs announced before this manager have no xdg output yet, so they get one now. Their
      // proxies exist already, so the version 0 is never used for a bind.
      for (auto& [n, output] : c.outputs_) c.addOutput(n, 0);
    }
  }

  static void globalRemove(void* data, wl_registry*, std::uint32_t name) {
    auto& c = *static_cast<Connection*>(data);
    // Removals of all kinds of globals arrive here; names that aren't outputs are passed over.
    const auto it = c.outputs_.find(name);
    if (it == c.outputs_.end()) return;
    // Both proxies go before the entry they point to is erased, so no later event can write into
    // freed memory.
    if (it->second.xdg) zxdg_output_v1_destroy(it->second.xdg);
    wl_output_destroy(it->second.proxy);
    c.outputs_.erase(it);
  }

  static void geometry(void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t,
                       std::int32_t, std::int32_t, const char*, const char*,
                       std::int32_t transform) {
    // The protocol's transforms are 0 to 7, and quarterTurned relies on the lowest bit of that
    // value.
    static_cast<Output*>(data)->transform = bounded(transform, 0, 7);
  }
  static void mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width,
                   std::int32_t height, std::int32_t) {
    // A compositor may also list modes that are not in use; they must not overwrite the current
    // size.
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
    auto& o = *static_cast<Output*>(data);
    o.width = bounded(width, 0, kMaxSide);
    o.height = bounded(height, 0, kMaxSide);
  }
  static void scale(void* data, wl_output*, std::int32_t factor) {
    // At least 1, because placement divides by it.
    static_cast<Output*>(data)->scale = bounded(factor, 1, 16);
  }
  // Details are taken as they arrive, so nothing waits for this event, but the listener needs an
  // entry because the bound version sends it.
  static void outputDone(void*, wl_output*) {}

  static void logicalPosition(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
    auto& o = *static_cast<Output*>(data);
    o.x = bounded(x, -kMaxPosition, kMaxPosition);
    o.y = bounded(y, -kMaxPosition, kMaxPosition);
  }
  static void logicalSize(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
    auto& o = *static_cast<Output*>(data);
    o.logicalWidth = bounded(width, 0, kMaxSide);
    o.logicalHeight = bounded(height, 0, kMaxSide);
    o.haveLogical = true;
  }
  static void xdgDone(void*, zxdg_output_v1*) {}
  static void xdgName(void*, zxdg_output_v1*, const char*) {}
};

namespace {

const wl_registry_listener registryListener = {Connection::Handlers::global,
                                               Connection::Handlers::globalRemove};
// The entries follow the protocol's event order. The last two events came with version 4, and
// outputs are bound at version 2 at most, so they can stay null.
const wl_output_listener outputListener = {Connection::Handlers::geometry,
                                           Connection::Handlers::mode,
                                           Connection::Handlers::outputDone,
                                           Connection::Handlers::scale,
                                           nullptr,
                                           nullptr};
const zxdg_output_v1_listener xdgOutputListener = {
    Connection::Handlers::logicalPosition, Connection::Handlers::logicalSize,
    Connection::Handlers::xdgDone, Connection::Handlers::xdgName, Connection::Handlers::xdgName};

}  // namespace

// May run twice for one output, before and after the xdg-output manager appears; each part is made
// only when it is missing.
void Connection::addOutput(std::uint32_t name, std::uint32_t version) {
  // A std::map never moves its elements, so the address given to the listeners holds until the
  // entry is erased.
  Output& o = outputs_[name];
  if (!o.proxy) {
    o.proxy = bind<wl_output>(registry_, name, &wl_output_interface, version, 2);
    wl_output_add_listener(o.proxy, &outputListener, &o);
  }
  if (xdgOutputs_ && !o.xdg) {
    o.xdg = zxdg_output_manager_v1_get_xdg_output(xdgOutputs_, o.proxy);
    zxdg_output_v1_add_listener(o.xdg, &xdgOutputListener, &o);
  }
}

Connection::Connection(std::chrono::milliseconds wait) {
  // One deadline covers both round trips: the second gets only the time the first left.
  const auto deadline = Clock::now() + wait;
  display_ = wl_display_connect(nullptr);
  if (!display_) throw std::runtime_error("no Wayland compositor could be reached");
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &registryListener, this);
  // The first round brings the globals; the second the details of what was bound.
  if (!roundtrip(deadline) || !roundtrip(deadline)) {
    // The destructor does not run when a constructor throws, so the connection is released here.
    close();
    throw std::runtime_error("the Wayland compositor did not answer in time");
  }
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (!display_) return;
  // Destroying the proxies only frees them here: the compositor lets everything go when the
  // connection closes.
  for (auto& [name, o] : outputs_) {
    if (o.xdg) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(o.xdg));
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(o.proxy));
  }
  outputs_.clear();
  for (void* p :
       {static_cast<void*>(shm_), static_cast<void*>(seat_), static_cast<void*>(screencopy_),
        static_cast<void*>(pointers_), static_cast<void*>(keyboards_),
        static_cast<void*>(xdgOutputs_), static_cast<void*>(registry_)}) {
    if (p) wl_proxy_destroy(static_cast<wl_proxy*>(p));
  }
  // Last, because the proxies belong to the display that this frees.
  wl_display_disconnect(display_);
  display_ = nullptr;
}

// libwayland keeps a display's fatal error, so once this is true it stays true.
bool Connection::broken() const { return wl_display_get_error(display_) != 0; }

bool Connection::flush() {
  if (wl_display_flush(display_) >= 0) return true;
  // EAGAIN only means the socket is full: the rest stays queued for a later flush.
  return errno == EAGAIN && !broken();
}

bool Connection::dispatchPending() {
  // Reading can be prepared only while the event queue is empty. Once prepared, every path must
  // either read or cancel, or other readers would wait for this one.
  while (wl_display_prepare_read(display_) != 0) {
    if (wl_display_dispatch_pending(display_) < 0) return false;
  }
  flush();
  pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
  if (::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN)) {
    if (wl_display_read_events(display_) < 0) return false;
  } else {
    wl_display_cancel_read(display_);
    if (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  }
  // Reading only queues the events; their handlers run here.
  return wl_display_dispatch_pending(display_) >= 0;
}

Connection::Wait Connection::dispatchUntil(const std::function<bool()>& done,
                                           Clock::time_point deadline, int wakeFd) {
  for (;;) {
    if (wl_display_dispatch_pending(display_) < 0) return Wait::lost;
    // Tested before any wait and before the deadline, so a condition that already holds returns
    // done even when time is up.
    if (done()) return Wait::done;
    if (wl_display_prepare_read(display_) != 0) continue;  // more arrived meanwhile
    bool pendingOut = false;
    if (wl_display_flush(display_) < 0) {
      if (errno != EAGAIN) {
        wl_display_cancel_read(display_);
        return Wait::lost;
      }
      // Also wait until the socket can be written, so that the next turn sends the rest.
      pendingOut = true;
    }
    // Waits are taken a minute at a most, so that a far deadline can't overflow.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min<Clock::duration>(deadline - Clock::now(), std::chrono::minutes(1)))
            .count();
    pollfd fds[2] = {
        {wl_display_get_fd(display_), static_cast<short>(POLLIN | (pendingOut ? POLLOUT : 0)), 0},
        {wakeFd, POLLIN, 0}};
    // A passed deadline becomes 0, since poll takes a negative wait as endless.
    const int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(std::max<long>(left, 0)));
    if (n <= 0) {
      wl_display_cancel_read(display_);
      if (n < 0 && errno != EINTR) return Wait::lost;
      // A wait cut to one minute ends here before a far deadline and simply starts again.
      if (n == 0 && Clock::now() >= deadline) return Wait::timeout;
      continue;
    }
    // Goes before arrived events. The wake byte is not read, so later waits on the same descriptor
    // return woken at once too.
    if (wakeFd >= 0 && fds[1].revents) {
      wl_display_cancel_read(display_);
      return Wait::woken;
    }
    // Tried before the hang-up check, so that what the compositor sent before closing is still
    // read.
    if (fds[0].revents & POLLIN) {
      if (wl_display_read_events(display_) < 0) return Wait::lost;
    } else {
      wl_display_cancel_read(display_);
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Wait::lost;
    }
  }
}

bool Connection::roundtrip(Clock::time_point deadline) {
  bool answered = false;
  static const wl_callback_listener listener = {
      [](void* data, wl_callback* callback, std::uint32_t) {
        *static_cast<bool*>(data) = true;
        wl_callback_destroy(callback);
      }};
  // The compositor handles requests in order, so the answer to this one comes after the events
  // caused by those before it.
  wl_callback* callback = wl_display_sync(display_);
  wl_callback_add_listener(callback, &listener, &answered);
  if (dispatchUntil([&] { return answered; }, deadline) == Wait::done) return true;
  // The callback may still come; it must not write to `answered` any more.
  if (!answered) wl_callback_destroy(callback);
  return false;
}

}  // namespace wayland::wlr

namespace wayland::wlr {

namespace {

// The odd transforms are the turns by 90 and 270 degrees, mirrored or not.
bool quarterTurned(const Output& o) { return (o.transform & 1) != 0; }

// A mode of 1920x1080 with transform 1 is shown 1080 wide and 1920 high.
int pixelWidth(const Output& o) { return quarterTurned(o) ? o.height : o.width; }
int pixelHeight(const Output& o) { return quarterTurned(o) ? o.width : o.height; }

// The output's place in the layout: from xdg-output, else at 0,0 at its size over its scale.
struct Placement {
  double x, y, width, height;
};
// Without a usable logical size, a 3840x2160 output at scale 2 takes 1920x1080 units at 0,0.
Placement placement(const Output& o) {
  if (o.haveLogical && o.logicalWidth > 0 && o.logicalHeight > 0) {
    return {double(o.x), double(o.y), double(o.logicalWidth), double(o.logicalHeight)};
  }
  return {0, 0, double(pixelWidth(o)) / o.scale, double(pixelHeight(o)) / o.scale};
}

// Where each usable output's display lies in the displays' points. The layout positions are
// stretched by the largest pixels-per-unit of all outputs, so that no display overlaps another
// however the outputs are scaled (a gap between them is harmless); with one output, or all
// unscaled, the points are the layout's.
struct Placed {
  std::uint32_t name;
  // Points into the caller's map, so a Placed must not outlive it or a change to it.
  const Output* output;
  Placement layout;
  platform::Point origin;
};
// Take a 1920x1080 output at 0,0 with scale 1, and beside it a 3840x2160 one at 1920,0 that is
// 1920 units wide. The stretch is 2, so the second display starts at 3840,0 and the first ends at
// 1920.
std::vector<Placed> place(const std::map<std::uint32_t, Output>& outputs) {
  std::vector<Placed> placed;
  double stretch = 1;
  for (const auto& [name, o] : outputs) {
    if (pixelWidth(o) <= 0 || pixelHeight(o) <= 0) continue;  // disabled, or not yet known
    const Placement p = placement(o);
    if (p.width <= 0 || p.height <= 0) continue;
    stretch = std::max({stretch, pixelWidth(o) / p.width, pixelHeight(o) / p.height});
    placed.push_back({name, &o, p, {}});
  }
  // A second pass, because the stretch is known only after all outputs have been seen.
  for (Placed& p : placed) p.origin = {p.layout.x * stretch, p.layout.y * stretch};
  return placed;
}

}  // namespace

std::vector<platform::Display> displaysOf(const std::map<std::uint32_t, Output>& outputs) {
  std::vector<platform::Display> displays;
  for (const Placed& p : place(outputs)) {
    // Only the origin is stretched; the size stays in real pixels.
    displays.push_back({p.name, pixelWidth(*p.output), pixelHeight(*p.output), p.origin});
  }
  return displays;
}

std::optional<LayoutPoint> toLayout(const std::map<std::uint32_t, Output>& outputs,
                                    platform::Point at) {
  const auto placed = place(outputs);
  if (placed.empty()) return std::nullopt;
  // The layout's bounding box, and the output the point falls on (else the first one).
  double x0 = placed.front().layout.x, y0 = placed.front().layout.y;
  double x1 = x0 + placed.front().layout.width, y1 = y0 + placed.front().layout.height;
  // A point in a gap or outside all displays is reckoned from this output and then held within the
  // bounding box.
  const Placed* on = &placed.front();
  for (const Placed& p : placed) {
    x0 = std::min(x0, p.layout.x);
    y0 = std::min(y0, p.layout.y);
    x1 = std::max(x1, p.layout.x + p.layout.width);
    y1 = std::max(y1, p.layout.y + p.layout.height);
    // The right and bottom edges are left out, so a point on a shared edge belongs to one display
    // only.
    if (at.x >= p.origin.x && at.y >= p.origin.y && at.x < p.origin.x + pixelWidth(*p.output) &&
        at.y < p.origin.y + pixelHeight(*p.output)) {
      on = &p;
    }
  }
  // Within the output, pixels become layout units (which differ when it is scaled).
  const double lx =
      on->layout.x + (at.x - on->origin.x) * on->layout.width / pixelWidth(*on->output);
  const double ly =
      on->layout.y + (at.y - on->origin.y) * on->layout.height / pixelHeight(*on->output);
  // Sixteenths of a unit keep a scaled output's pixels apart.
  constexpr double kSteps = 16;
  const auto width = static_cast<std::uint32_t>((x1 - x0) * kSteps);
  const auto height = static_cast<std::uint32_t>((y1 - y0) * kSteps);
  // Positions run from 0 to extent - 1. The extent can't be 0, which would make that wrap: the
  // smallest output, one pixel at scale 16, is a sixteenth of a unit and gives 1.
  auto clamp = [](double v, std::uint32_t extent) {
    return static_cast<std::uint32_t>(std::clamp(v, 0.0, double(extent - 1)));
  };
  // Taking off x0 and y0 makes layouts with negative positions start at 0. With the two outputs
  // described at place, x = 4840 lies 1000 pixels into the second, which is 500 units, so 2420 in
  // the layout: 38720 of 61440.
  return LayoutPoint{clamp((lx - x0) * kSteps, width), clamp((ly - y0) * kSteps, height), width,
                     height};
}

}  // namespace wayland::wlr
