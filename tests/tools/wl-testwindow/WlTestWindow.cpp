// wl-testwindow: a Wayland client of known content for the tests. It shows one fullscreen
// window painted with testpattern::colourAt and reports the input it receives, one line each
// on standard output:
//   ready <w> <h>                 the pattern at that size is on screen (again after a resize)
//   filled <x> <y> <w> <h>        a fill command's change is on screen
//   striped <n>                   a stripes command's change is on screen
//   button <x> <y> <code> <1|0>   a pointer button (Linux code) pressed or released
//   motion <x> <y>                pointer motion, only with --motion
//   axis <vertical|horizontal> <value>, axis-discrete <vertical|horizontal> <steps>
//   key <text>                    a key press that types text (with the modifiers in effect)
//   keysym <name>                 a key press that types nothing
// Positions are in surface coordinates, which for a fullscreen window are the output's. On
// standard input it takes `fill <RRGGBB> <x> <y> <w> <h>` (repaints that rectangle),
// `stripes <n>` (repaints everything in 16-pixel stripes whose colours follow from n and the
// row, in one commit: what a whole-screen change costs) and `quit`; the end of standard input
// quits as well.

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestPattern.hpp"
#include "xdg-shell-client-protocol.h"

namespace {

// Flushes after each line because standard output into a pipe is block buffered: without it a test
// waiting for "ready" would see nothing until the buffer filled.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// One picture in memory shared with the compositor. The mapping at pixels is bytes long, width *
// height * 4. Either pointer may still be null when the object is destroyed, as freeBuffer gives
// up before both are set if memory cannot be had.
struct Buffer {
  wl_buffer* buffer = nullptr;
  std::uint32_t* pixels = nullptr;
  std::size_t bytes = 0;
  int width = 0;
  int height = 0;
  // True from the commit in paint until the compositor's release event. While it is set the
  // compositor may still read the pixels, so they must be neither rewritten nor unmapped.
  bool busy = false;

  ~Buffer() {
    if (buffer) wl_buffer_destroy(buffer);
    if (pixels) munmap(pixels, bytes);
  }
};

// Something to say once the commit it belongs to is on screen.
struct Shown {
  struct Window* window;
  // Empty when there is nothing to report, as for a window that is not fullscreen; frameDone then
  // prints nothing.
  std::string line;
};

// The state that the listeners and the main loop share, handed to most listeners as their data
// pointer. Everything runs on one thread: events are dispatched and commands are read in turn by
// the loop in main, so no field needs a lock. Handlers end the program by clearing running, which
// the loop tests on its next pass.
struct Window {
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wmBase = nullptr;
  wl_seat* seat = nullptr;
  wl_pointer* pointer = nullptr;
  wl_keyboard* keyboard = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xdgSurface = nullptr;
  xdg_toplevel* toplevel = nullptr;

  xkb_context* xkb = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* keyState = nullptr;

  int width = 0;
  int height = 0;
  bool fullscreen = false;
  // What the last toplevel configure asked for. It takes effect in surfaceConfigure, which closes
  // the sequence, so a half-delivered configuration is never painted.
  int pendingWidth = 0;
  int pendingHeight = 0;
  bool pendingFullscreen = false;
  // The picture as it should be now, width * height pixels of 0xRRGGBB, row after row. Drawing
  // happens here and paint copies it into a buffer, so the content survives whichever buffer the
  // compositor holds.
  std::vector<std::uint32_t> canvas;
  // Held by pointer because each buffer's address is given to its release listener and must not
  // change when the vector grows.
  std::vector<std::unique_ptr<Buffer>> buffers;

  double pointerX = 0;
  double pointerY = 0;
  bool reportMotion = false;
  bool running = true;
  int exitCode = 0;

  // Rounds to whole pixels, since Wayland sends positions in steps of 1/256: 99.75 is reported as
  // 100.
  std::string position() const {
    return std::to_string(std::lround(pointerX)) + " " + std::to_string(std::lround(pointerY));
  }

  Buffer* freeBuffer();
  void paint(int x, int y, int w, int h, std::string shownLine);
  void resize(int w, int h, bool isFullscreen);
  void fill(std::uint32_t colour, int x, int y, int w, int h);
  void command(const std::string& line);
};

// --- buffers --------------------------------------------------------------------------------

void bufferRelease(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }
// The release event is what makes a buffer available to freeBuffer again; its data pointer is the
// Buffer itself.
const wl_buffer_listener bufferListener{bufferRelease};

// Returns an idle buffer of the current size, making one when all are in use, or null when no
// memory can be had. The caller marks it busy; the vector keeps ownership.
Buffer* Window::freeBuffer() {
  // Buffers of an earlier size go once the compositor has let go of them.
  std::erase_if(buffers, [&](const auto& b) {
    return !b->busy && (b->width != width || b->height != height);
  });
  // No size check is needed here: idle buffers of another size have just been erased, so an idle
  // one that remains fits.
  for (auto& b : buffers) {
    if (!b->busy) return b.get();
  }
  auto b = std::make_unique<Buffer>();
  b->width = width;
  b->height = height;
  // Four bytes a pixel, so 1280x800 takes 4096000 bytes. Widening before the multiplication keeps
  // the product out of int arithmetic.
  b->bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  // An anonymous file gives memory that can be passed to the compositor as a descriptor. It starts
  // empty, so ftruncate must give it its size before it is mapped and used.
  int fd = memfd_create("wl-testwindow", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(b->bytes)) != 0) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  void* map = mmap(nullptr, b->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  b->pixels = static_cast<std::uint32_t*>(map);
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(b->bytes));
  // The buffer covers the pool from offset 0 with rows of width * 4 bytes and no gaps, the same
  // layout as the canvas, which lets paint copy it in one go. XRGB8888 ignores the top byte.
  b->buffer = wl_shm_pool_create_buffer(pool, 0, width, height, width * 4, WL_SHM_FORMAT_XRGB8888);
  // The pool and the descriptor can go at once: the buffer keeps the compositor's side of the
  // memory alive, and our mapping does not depend on the open descriptor.
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_buffer_add_listener(b->buffer, &bufferListener, b.get());
  buffers.push_back(std::move(b));
  return buffers.back().get();
}

// Takes back the Shown that paint allocated for this callback, so it is freed on return. A frame
// callback fires once, hence it is destroyed here too.
void frameDone(void* data, wl_callback* callback, uint32_t) {
  std::unique_ptr<Shown> shown(static_cast<Shown*>(data));
  wl_callback_destroy(callback);
  if (!shown->line.empty()) say(shown->line);
}
const wl_callback_listener frameListener{frameDone};

// Shows the canvas, the given rectangle being what changed; `shownLine` is said once it is on
// screen.
void Window::paint(int x, int y, int w, int h, std::string shownLine) {
  Buffer* b = freeBuffer();
  if (!b) {
    std::fprintf(stderr, "wl-testwindow: no memory for a %dx%d buffer\n", width, height);
    running = false;
    exitCode = 1;
    return;
  }
  // Copies the whole canvas even for a small change, because a reused buffer may hold a picture
  // several commits old. The damage rectangle only tells the compositor what to refresh; it would
  // not repair stale pixels elsewhere.
  std::memcpy(b->pixels, canvas.data(), b->bytes);
  b->busy = true;
  wl_surface_attach(surface, b->buffer, 0, 0);
  wl_surface_damage_buffer(surface, x, y, w, h);
  // The frame request belongs to the surface state that the next commit applies, so it has to come
  // before that commit for the line to be tied to this picture.
  wl_callback_add_listener(wl_surface_frame(surface), &frameListener,
                           new Shown{this, std::move(shownLine)});
  wl_surface_commit(surface);
}

// Starts the picture over at the new size: earlier fills and stripes are lost and the plain
// pattern returns. The size fields must be set first, since paint and freeBuffer work from them.
void Window::resize(int w, int h, bool isFullscreen) {
  width = w;
  height = h;
  fullscreen = isFullscreen;
  canvas.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      canvas[static_cast<std::size_t>(y) * w + x] = testpattern::colourAt(x, y);
  }
  // Only a fullscreen window's size is the output's, which is what the tests wait for.
  paint(0, 0, w, h, isFullscreen ? "ready " + std::to_string(w) + " " + std::to_string(h) : "");
}

// Cuts the rectangle to the window before drawing and reports the part that was left. With x = -5
// and w = 10 in a 100-pixel-wide window, x0 is 0 and x1 is 5, so the reply says x 0 and width 5.
void Window::fill(std::uint32_t colour, int x, int y, int w, int h) {
  int x0 = std::clamp(x, 0, width);
  int y0 = std::clamp(y, 0, height);
  // The lower bound x0 keeps the width from going negative, for example when the rectangle lies
  // wholly left of the window; it then has width 0 and the line is still reported.
  int x1 = std::clamp(x + std::max(w, 0), x0, width);
  int y1 = std::clamp(y + std::max(h, 0), y0, height);
  for (int row = y0; row < y1; ++row) {
    std::fill_n(canvas.begin() + static_cast<std::ptrdiff_t>(row) * width + x0, x1 - x0, colour);
  }
  paint(x0, y0, x1 - x0, y1 - y0,
        "filled " + std::to_string(x0) + " " + std::to_string(y0) + " " + std::to_string(x1 - x0) +
            " " + std::to_string(y1 - y0));
}

// Runs one command line. Anything that does not parse falls through to the message on standard
// error and changes nothing, and so does a drawing command that comes before the first configure,
// while width is still 0.
void Window::command(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "quit") {
    running = false;
    return;
  }
  std::string hex;
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  if (verb == "stripes" && (in >> x) && width > 0) {
    // row - row % 16 is the first row of the stripe, so its 16 rows share a colour. For n = 1,
    // rows 0 to 15 get 0x1f3d5b and rows 16 to 31 get 0x1f3d5b + 0x102030 = 0x2f5d8b.
    for (int row = 0; row < height; ++row) {
      const auto colour =
          static_cast<std::uint32_t>((x * 0x1f3d5b + (row - row % 16) * 0x010203) & 0xffffff);
      std::fill_n(canvas.begin() + static_cast<std::ptrdiff_t>(row) * width, width, colour);
    }
    paint(0, 0, width, height, "striped " + std::to_string(x));
    return;
  }
  if (verb == "fill" && (in >> hex >> x >> y >> w >> h) && hex.size() == 6 &&
      hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos && width > 0) {
    // stoul cannot throw here: the condition above let through exactly six hexadecimal digits,
    // which also rules out a sign or a 0x prefix.
    fill(static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16)), x, y, w, h);
    return;
  }
  std::fprintf(stderr, "wl-testwindow: cannot do \"%s\"\n", line.c_str());
}

// --- the window -----------------------------------------------------------------------------

void wmPing(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
// Answering the ping with its serial shows the compositor that this client is alive; one that
// stays silent may be treated as hanging.
const xdg_wm_base_listener wmBaseListener{wmPing};

// Only records the request; surfaceConfigure acts on it. The fullscreen flag is cleared first
// because each configure carries the full list of states, so a state that is not listed no longer
// holds.
void toplevelConfigure(void* data, xdg_toplevel*, int32_t w, int32_t h, wl_array* states) {
  auto* window = static_cast<Window*>(data);
  window->pendingWidth = w;
  window->pendingHeight = h;
  window->pendingFullscreen = false;
  // The array's size is in bytes, not elements, hence the end is computed on a char pointer.
  for (auto* state = static_cast<uint32_t*>(states->data);
       reinterpret_cast<char*>(state) < static_cast<char*>(states->data) + states->size; ++state) {
    if (*state == XDG_TOPLEVEL_STATE_FULLSCREEN) window->pendingFullscreen = true;
  }
}
void toplevelClose(void* data, xdg_toplevel*) { static_cast<Window*>(data)->running = false; }
// The two null entries belong to events of later xdg-shell versions. registryGlobal binds
// xdg_wm_base at version 1, so they are not sent; binding a higher version would need real
// handlers.
const xdg_toplevel_listener toplevelListener{toplevelConfigure, toplevelClose, nullptr, nullptr};

// Ends a configure sequence. The acknowledgement must precede the commit that answers it, whether
// that commit comes from resize or from the branch below. The first one finds width 0 and so
// always paints, which gives the surface its first buffer.
void surfaceConfigure(void* data, xdg_surface* surface, uint32_t serial) {
  auto* window = static_cast<Window*>(data);
  xdg_surface_ack_configure(surface, serial);
  // A width or height of 0 means the client may choose, so the current size is kept if there is
  // one.
  int w = window->pendingWidth > 0 ? window->pendingWidth : window->width;
  int h = window->pendingHeight > 0 ? window->pendingHeight : window->height;
  // The compositor left the size to us: a window of some size until it says otherwise.
  if (w <= 0 || h <= 0) {
    w = 640;
    h = 480;
  }
  // A fullscreen state without a width is not taken as fullscreen, since the size would then be
  // our own choice and "ready" would report it as the output's.
  bool fullscreen = window->pendingFullscreen && window->pendingWidth > 0;
  if (w != window->width || h != window->height || fullscreen != window->fullscreen) {
    window->resize(w, h, fullscreen);
  } else {
    // Nothing to redraw, but the acknowledged configuration still takes effect with a commit.
    wl_surface_commit(window->surface);
  }
}
const xdg_surface_listener surfaceListener{surfaceConfigure};

// --- the pointer ----------------------------------------------------------------------------

void pointerEnter(void* data, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
  auto* window = static_cast<Window*>(data);
  window->pointerX = wl_fixed_to_double(x);
  window->pointerY = wl_fixed_to_double(y);
}
void pointerLeave(void*, wl_pointer*, uint32_t, wl_surface*) {}
void pointerMotion(void* data, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
  auto* window = static_cast<Window*>(data);
  window->pointerX = wl_fixed_to_double(x);
  window->pointerY = wl_fixed_to_double(y);
  if (window->reportMotion) say("motion " + window->position());
}
// The event carries no position; the one reported is the last that an enter or motion event
// stored.
void pointerButton(void* data, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t state) {
  auto* window = static_cast<Window*>(data);
  say("button " + window->position() + " " + std::to_string(button) + " " +
      (state == WL_POINTER_BUTTON_STATE_PRESSED ? "1" : "0"));
}
const char* axisName(uint32_t axis) {
  return axis == WL_POINTER_AXIS_HORIZONTAL_SCROLL ? "horizontal" : "vertical";
}
void pointerAxis(void*, wl_pointer*, uint32_t, uint32_t axis, wl_fixed_t value) {
  char text[64];
  std::snprintf(text, sizeof text, "axis %s %.2f", axisName(axis), wl_fixed_to_double(value));
  say(text);
}
void pointerFrame(void*, wl_pointer*) {}
void pointerAxisSource(void*, wl_pointer*, uint32_t) {}
void pointerAxisStop(void*, wl_pointer*, uint32_t, uint32_t) {}
void pointerAxisDiscrete(void*, wl_pointer*, uint32_t axis, int32_t steps) {
  say(std::string("axis-discrete ") + axisName(axis) + " " + std::to_string(steps));
}
// The handlers follow the order of the protocol's events up to version 5, the version the seat is
// bound at. Empty handlers are still needed, because libwayland aborts on an event whose entry is
// null.
const wl_pointer_listener pointerListener{pointerEnter,      pointerLeave,    pointerMotion,
                                          pointerButton,     pointerAxis,     pointerFrame,
                                          pointerAxisSource, pointerAxisStop, pointerAxisDiscrete};

// --- the keyboard ---------------------------------------------------------------------------

void keyboardKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  // The descriptor is ours once it arrives, so each path closes it; the mapping outlives the
  // close.
  auto* window = static_cast<Window*>(data);
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
    close(fd);
    return;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return;
  // The size counts the text's terminating null; strnlen leaves it out and never reads past the
  // mapping.
  xkb_keymap* keymap = xkb_keymap_new_from_buffer(
      window->xkb, static_cast<const char*>(map), strnlen(static_cast<const char*>(map), size),
      XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  munmap(map, size);
  if (!keymap) {
    std::fprintf(stderr, "wl-testwindow: the compositor's keymap does not compile\n");
    return;
  }
  // The old keymap goes only after the new one has compiled, so a bad one leaves the keyboard
  // working as before. On the first keymap both pointers are null, which the unref functions
  // accept.
  xkb_state_unref(window->keyState);
  xkb_keymap_unref(window->keymap);
  window->keymap = keymap;
  window->keyState = xkb_state_new(keymap);
}
void keyboardEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void keyboardLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
// Reports presses only, and none before a keymap has arrived, since a code has no meaning without
// one.
void keyboardKey(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
  auto* window = static_cast<Window*>(data);
  if (state != WL_KEYBOARD_KEY_STATE_PRESSED || !window->keyState) return;
  // Wayland sends evdev codes; XKB's are eight higher.
  xkb_keycode_t code = key + 8;
  // Control characters count as typing nothing. On a US layout, evdev code 30 becomes 38 and gives
  // "key a", while Enter yields 0x0d and is reported as "keysym Return". Shift alone yields an
  // empty text, so it goes by name too.
  char text[64] = {};
  xkb_state_key_get_utf8(window->keyState, code, text, sizeof text);
  // Unsigned, so that the first byte of a multi-byte UTF-8 character, 0x80 or above, does not
  // compare as negative and get taken for a control character.
  auto first = static_cast<unsigned char>(text[0]);
  if (first >= 0x20 && first != 0x7f) {
    say(std::string("key ") + text);
    return;
  }
  char name[64] = {};
  xkb_keysym_get_name(xkb_state_key_get_one_sym(window->keyState, code), name, sizeof name);
  say(std::string("keysym ") + name);
}
void keyboardModifiers(void* data, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t latched,
                       uint32_t locked, uint32_t group) {
  auto* window = static_cast<Window*>(data);
  // The compositor works out the modifiers and this copies them into the XKB state, so that the
  // next key press translates with Shift or another layout in effect. The two zeros are the
  // depressed and latched layouts; the group goes in as the locked one.
  if (window->keyState) {
    xkb_state_update_mask(window->keyState, depressed, latched, locked, 0, 0, group);
  }
}
void keyboardRepeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener keyboardListener{keyboardKeymap, keyboardEnter,     keyboardLeave,
                                            keyboardKey,    keyboardModifiers, keyboardRepeat};

// --- the seat and the globals ---------------------------------------------------------------

// The compositor may give the seat its pointer and keyboard only later (a headless seat has
// them once something makes virtual input devices).
void seatCapabilities(void* data, wl_seat* seat, uint32_t capabilities) {
  // May be called repeatedly with the full set of capabilities. Comparing it with the pointers
  // held makes a repeat harmless and lets a device that went away be taken up again when it
  // returns.
  auto* window = static_cast<Window*>(data);
  bool hasPointer = (capabilities & WL_SEAT_CAPABILITY_POINTER) != 0;
  if (hasPointer && !window->pointer) {
    window->pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(window->pointer, &pointerListener, window);
  } else if (!hasPointer && window->pointer) {
    wl_pointer_release(window->pointer);
    window->pointer = nullptr;
  }
  bool hasKeyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  if (hasKeyboard && !window->keyboard) {
    window->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(window->keyboard, &keyboardListener, window);
  } else if (!hasKeyboard && window->keyboard) {
    wl_keyboard_release(window->keyboard);
    window->keyboard = nullptr;
  }
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener seatListener{seatCapabilities, seatName};

void registryGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
                    uint32_t version) {
  // Called for each global the compositor offers, during the first roundtrip in main. What is not
  // offered stays null, which main checks for all but the seat: without a seat the window still
  // shows its pattern.
  auto* window = static_cast<Window*>(data);
  std::string_view which(interface);
  if (which == wl_compositor_interface.name) {
    window->compositor = static_cast<wl_compositor*>(
        wl_registry_bind(registry, name, &wl_compositor_interface, std::min(version, 4u)));
  } else if (which == wl_shm_interface.name) {
    window->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (which == xdg_wm_base_interface.name) {
    window->wmBase =
        static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(window->wmBase, &wmBaseListener, window);
  } else if (which == wl_seat_interface.name && !window->seat && version >= 5) {
    window->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 5));
    wl_seat_add_listener(window->seat, &seatListener, window);
  }
}
void registryRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registryListener{registryGlobal, registryRemove};

// Takes the complete lines that came on standard input; false at its end.
bool readCommands(Window& window, std::string& pending) {
  // Called after poll reported input, so the read does not wait. A chunk may hold several lines or
  // part of one; the unfinished rest stays in pending for the next call.
  char chunk[4096];
  ssize_t n = read(0, chunk, sizeof chunk);
  if (n <= 0) return false;
  pending.append(chunk, static_cast<std::size_t>(n));
  // Tests running as well, so that lines after a "quit" are not carried out.
  for (std::size_t end; window.running && (end = pending.find('\n')) != std::string::npos;) {
    std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    window.command(line);
  }
  if (pending.size() > 4096) pending.clear();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Window window;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--motion") == 0) {
      window.reportMotion = true;
    } else {
      std::fprintf(stderr, "usage: wl-testwindow [--motion]\n");
      return 2;
    }
  }
  window.display = wl_display_connect(nullptr);
  if (!window.display) {
    std::fprintf(stderr, "wl-testwindow: cannot connect to the Wayland display\n");
    return 1;
  }
  window.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  wl_registry* registry = wl_display_get_registry(window.display);
  wl_registry_add_listener(registry, &registryListener, &window);
  // Waits until the compositor has answered, by which time its globals have been announced and
  // bound.
  wl_display_roundtrip(window.display);
  if (!window.compositor || !window.shm || !window.wmBase) {
    std::fprintf(stderr,
                 "wl-testwindow: the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }

  window.surface = wl_compositor_create_surface(window.compositor);
  window.xdgSurface = xdg_wm_base_get_xdg_surface(window.wmBase, window.surface);
  xdg_surface_add_listener(window.xdgSurface, &surfaceListener, &window);
  window.toplevel = xdg_surface_get_toplevel(window.xdgSurface);
  xdg_toplevel_add_listener(window.toplevel, &toplevelListener, &window);
  xdg_toplevel_set_title(window.toplevel, "wl-testwindow");
  xdg_toplevel_set_app_id(window.toplevel, "wl-testwindow");
  // A null output leaves the choice of screen to the compositor.
  xdg_toplevel_set_fullscreen(window.toplevel, nullptr);
  // This first commit has no buffer, as xdg-shell demands: it asks for the initial configure, and
  // painting starts in surfaceConfigure.
  wl_surface_commit(window.surface);

  std::string pending;
  bool input = true;
  while (window.running) {
    // Reading may be announced only while the event queue is empty, so queued events are
    // dispatched first; sleeping in poll with some still queued would leave them unhandled.
    while (wl_display_prepare_read(window.display) != 0) {
      if (wl_display_dispatch_pending(window.display) < 0) break;
    }
    // Sends the requests that handlers and commands have queued, such as a paint. Without it the
    // compositor would not see them while poll sleeps.
    wl_display_flush(window.display);
    pollfd fds[2] = {{wl_display_get_fd(window.display), POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, input ? 2 : 1, -1) < 0) {
      // A prepared read has to be ended by either reading or cancelling. That holds here, where a
      // signal may have interrupted poll, and below, where only standard input woke it.
      wl_display_cancel_read(window.display);
      continue;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      wl_display_read_events(window.display);
    } else {
      wl_display_cancel_read(window.display);
    }
    if (wl_display_dispatch_pending(window.display) < 0) {
      std::fprintf(stderr, "wl-testwindow: lost the compositor\n");
      return 1;
    }
    if (input && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) &&
        !readCommands(window, pending)) {
      // The end of standard input quits like the quit command, so the window does not outlive the
      // test that drives it.
      input = false;
      window.running = false;
    }
  }
  wl_display_flush(window.display);
  int exitCode = window.exitCode;
  // Must happen before the disconnect: destroying a Buffer sends a request on the connection, and
  // window itself lives until main returns.
  window.buffers.clear();
  // Destroyed from the role inwards, the order xdg-shell requires: toplevel, then xdg_surface,
  // then the surface under it.
  xdg_toplevel_destroy(window.toplevel);
  xdg_surface_destroy(window.xdgSurface);
  wl_surface_destroy(window.surface);
  // Waits until the compositor has processed the destruction, so the window is gone from its side
  // before the program exits.
  wl_display_roundtrip(window.display);
  xkb_state_unref(window.keyState);
  xkb_keymap_unref(window.keymap);
  xkb_context_unref(window.xkb);
  wl_display_disconnect(window.display);
  return exitCode;
}
