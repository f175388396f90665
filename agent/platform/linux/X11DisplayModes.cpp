/*
 * Reads and changes the mode of a RandR output by walking from the screen resources to the output,
 * from there to the CRTC that drives it, and on to the mode that CRTC runs. The public calls hold
 * the lock for their whole length and query the server anew, keeping nothing but the connection
 * between calls. Changing a mode also resizes the root screen, in an order that keeps the CRTCs
 * inside it throughout.
 */
#include "platform/linux/X11DisplayModes.hpp"

#include <X11/extensions/Xrandr.h>

#include <algorithm>

namespace {

struct ResourcesDeleter {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct OutputDeleter {
  void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct CrtcDeleter {
  void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};
using Resources = std::unique_ptr<XRRScreenResources, ResourcesDeleter>;
using Output = std::unique_ptr<XRROutputInfo, OutputDeleter>;
using Crtc = std::unique_ptr<XRRCrtcInfo, CrtcDeleter>;

// The result points into `resources`, so it is valid only while the caller still holds them.
const XRRModeInfo* findMode(const XRRScreenResources& resources, RRMode id) {
  for (int i = 0; i < resources.nmode; ++i) {
    if (resources.modes[i].id == id) return &resources.modes[i];
  }
  return nullptr;
}

platform::DisplayMode toMode(const XRRModeInfo& info) {
  platform::DisplayMode mode;
  mode.width = static_cast<int>(info.width);
  mode.height = static_cast<int>(info.height);
  mode.pixelWidth = mode.width;
  mode.id = static_cast<std::int32_t>(info.id);
  // Interlaced and doubled-scan modes are no good for a desktop shown over a network.
  mode.usableForDesktop = (info.modeFlags & (RR_Interlace | RR_DoubleScan)) == 0;
  return mode;
}

// A quarter turn swaps the sides: a 1920x1080 mode then covers 1080x1920 of the screen.
bool rotated(Rotation r) { return (r & (RR_Rotate_90 | RR_Rotate_270)) != 0; }

}  // namespace

X11DisplayModes::X11DisplayModes(std::string display) : display_(x11::open(display)) {}

std::optional<platform::DisplayMode> X11DisplayModes::current(std::uint32_t display) {
  std::lock_guard guard(lock_);
  ::Display* d = display_.get();
  Resources res(XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d)));
  if (!res) return std::nullopt;
  Output output(XRRGetOutputInfo(d, res.get(), display));
  // An output that is switched off has no CRTC, and so no current mode.
  if (!output || output->crtc == None) return std::nullopt;
  Crtc crtc(XRRGetCrtcInfo(d, res.get(), output->crtc));
  if (!crtc || crtc->mode == None) return std::nullopt;
  const XRRModeInfo* info = findMode(*res, crtc->mode);
  if (!info) return std::nullopt;
  return toMode(*info);
}

std::vector<platform::DisplayMode> X11DisplayModes::all(std::uint32_t display) {
  std::lock_guard guard(lock_);
  ::Display* d = display_.get();
  std::vector<platform::DisplayMode> out;
  // Unlike the Current variant used in the other calls, this one makes the server probe the
  // hardware, so the modes of a newly attached monitor are seen, at the cost of a slower call.
  Resources res(XRRGetScreenResources(d, DefaultRootWindow(d)));
  if (!res) return out;
  Output output(XRRGetOutputInfo(d, res.get(), display));
  if (!output) return out;
  for (int i = 0; i < output->nmode; ++i) {
    if (const XRRModeInfo* info = findMode(*res, output->modes[i])) out.push_back(toMode(*info));
  }
  return out;
}

int X11DisplayModes::set(std::uint32_t display, const platform::DisplayMode& mode) {
  std::lock_guard guard(lock_);
  ::Display* d = display_.get();
  const Window root = DefaultRootWindow(d);
  Resources res(XRRGetScreenResourcesCurrent(d, root));
  if (!res) return BadImplementation;
  Output output(XRRGetOutputInfo(d, res.get(), display));
  if (!output || output->crtc == None) return BadMatch;
  const RRCrtc target = output->crtc;
  Crtc crtc(XRRGetCrtcInfo(d, res.get(), target));
  if (!crtc) return BadMatch;
  // Some servers (Xvnc among them) drop a mode once no output uses it, and give the same
  // size a new id when it comes back: a mode that is gone is found again by its size.
  RRMode chosen = static_cast<RRMode>(static_cast<std::uint32_t>(mode.id));
  if (!findMode(*res, chosen)) {
    chosen = None;
    for (int i = 0; i < output->nmode && chosen == None; ++i) {
      const XRRModeInfo* info = findMode(*res, output->modes[i]);
      // Both sides are unrotated mode sizes; the first match in the output's own list wins,
      // whatever its refresh rate.
      if (info && static_cast<int>(info->width) == mode.width &&
          static_cast<int>(info->height) == mode.height) {
        chosen = info->id;
      }
    }
    if (chosen == None) return BadMatch;
  }
  const int w = rotated(crtc->rotation) ? mode.height : mode.width;
  const int h = rotated(crtc->rotation) ? mode.width : mode.height;

  // The screen must hold every CRTC: the new bounding box with this one at its new size.
  int screenWidth = 0, screenHeight = 0;
  // With the target at x 1920 taking a 1280x1024 mode beside a 1920x1080 monitor at the origin,
  // the box becomes 3200x1080.
  for (int i = 0; i < res->ncrtc; ++i) {
    if (res->crtcs[i] == target) {
      screenWidth = std::max(screenWidth, crtc->x + w);
      screenHeight = std::max(screenHeight, crtc->y + h);
      continue;
    }
    Crtc other(XRRGetCrtcInfo(d, res.get(), res->crtcs[i]));
    if (other && other->mode != None) {
      screenWidth = std::max(screenWidth, other->x + static_cast<int>(other->width));
      screenHeight = std::max(screenHeight, other->y + static_cast<int>(other->height));
    }
  }
  // The screen's size as the server has it now: Xlib's cached size only changes when this
  // connection handles a screen-change event, which it never asks for.
  int oldWidth = 0, oldHeight = 0;
  {
    Window rootReturn;
    int x, y;
    unsigned w0 = 0, h0 = 0, border, depth;
    XGetGeometry(d, root, &rootReturn, &x, &y, &w0, &h0, &border, &depth);
    oldWidth = static_cast<int>(w0);
    oldHeight = static_cast<int>(h0);
  }
  // Keep the physical size per pixel, so the dots per inch stay what they were.
  const int screen = DefaultScreen(d);
  // A cached 1920 pixels over 508 mm gives about 0.265 mm per pixel, so a width of 1280 is
  // announced as 338 mm.
  const double mmPerPixelX =
      static_cast<double>(DisplayWidthMM(d, screen)) / std::max(1, DisplayWidth(d, screen));
  const double mmPerPixelY =
      static_cast<double>(DisplayHeightMM(d, screen)) / std::max(1, DisplayHeight(d, screen));
  auto resize = [&](int width, int height) {
    XRRSetScreenSize(d, root, width, height, std::max(1, static_cast<int>(width * mmPerPixelX)),
                     std::max(1, static_cast<int>(height * mmPerPixelY)));
  };

  // XRRSetScreenSize has no reply, so its errors arrive later; the trap gathers them until its
  // sync.
  x11::ErrorTrap trap(d);
  // Other clients' requests wait during the grab, so none is served while the screen size and the
  // CRTC disagree.
  XGrabServer(d);
  if (screenWidth > oldWidth || screenHeight > oldHeight) {
    // Each axis grows on its own: going from 1920x1080 to 1080x1920 passes through 1920x1920,
    // which holds both the old and the new layout.
    const int growW = std::max(screenWidth, oldWidth), growH = std::max(screenHeight, oldHeight);
    resize(growW, growH);
  }
  const Status status = XRRSetCrtcConfig(d, res.get(), target, CurrentTime, crtc->x, crtc->y,
                                         chosen, crtc->rotation, crtc->outputs, crtc->noutput);
  // Shrinking waits for the CRTC change, since the server refuses a screen size that would cut off
  // an active CRTC.
  if (status == RRSetConfigSuccess && (screenWidth != oldWidth || screenHeight != oldHeight)) {
    resize(screenWidth, screenHeight);
  } else if (status != RRSetConfigSuccess && (screenWidth > oldWidth || screenHeight > oldHeight)) {
    resize(oldWidth, oldHeight);  // undo the growth
  }
  XUngrabServer(d);
  const int error = trap.sync();
  // A refused CRTC change is reported ahead of any trapped X error.
  if (status != RRSetConfigSuccess) return static_cast<int>(status);
  return error;
}
