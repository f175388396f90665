#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ScreenPlatform.hpp"

struct wl_display;
struct wl_registry;
struct wl_output;
struct wl_seat;
struct wl_shm;
struct zwlr_screencopy_manager_v1;
struct zwlr_virtual_pointer_manager_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;

// One client connection to a wlroots compositor with the globals the agent uses bound: the
// outputs (with their layout positions where the compositor has xdg-output), shared memory,
// the seat, and the managers of screen copies, virtual pointers and virtual keyboards. Every
// wait on the compositor is bounded: it is another local process, and a stuck one must not
// hold the agent. Not thread-safe: one thread at a time uses a connection.
namespace wayland::wlr {

using Clock = std::chrono::steady_clock;

struct Output {
  wl_output* proxy = nullptr;
  zxdg_output_v1* xdg = nullptr;
  int width = 0, height = 0;  // the current mode, in pixels, as the output shows it
  int transform = 0;
  int scale = 1;
  // Where the output lies in the compositor's layout, and its size there (logical units).
  int x = 0, y = 0, logicalWidth = 0, logicalHeight = 0;
  bool haveLogical = false;
};

class Connection {
 public:
  // Connects to $WAYLAND_DISPLAY and reads the globals and the outputs' details, in at most
  // `wait`. Throws std::runtime_error with the reason when that fails.
  explicit Connection(std::chrono::milliseconds wait);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  wl_display* display() const { return display_; }
  wl_shm* shm() const { return shm_; }
  wl_seat* seat() const { return seat_; }
  zwlr_screencopy_manager_v1* screencopy() const { return screencopy_; }
  std::uint32_t screencopyVersion() const { return screencopyVersion_; }
  zwlr_virtual_pointer_manager_v1* pointers() const { return pointers_; }
  zwp_virtual_keyboard_manager_v1* keyboards() const { return keyboards_; }

  // The outputs by their global names, which every client of the compositor sees alike.
  const std::map<std::uint32_t, Output>& outputs() const { return outputs_; }
  // Whether the connection has failed (the compositor went away or closed it).
  bool broken() const;

  enum class Wait { done, timeout, woken, lost };
  // Reads and handles events until `done` holds, the deadline passes, `wakeFd` (when ≥ 0)
  // becomes readable, or the connection fails.
  Wait dispatchUntil(const std::function<bool()>& done, Clock::time_point deadline,
                     int wakeFd = -1);
  // Reads and handles what has already arrived, without waiting; false when the connection
  // has failed.
  bool dispatchPending();
  // Waits until the compositor has handled everything sent so far (and its answers are in).
  bool roundtrip(Clock::time_point deadline);
  // Sends what is queued without waiting; false when the connection has failed.
  bool flush();

  struct Handlers;  // the listeners' entry points

 private:
  void addOutput(std::uint32_t name, std::uint32_t version);
  void close();

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_shm* shm_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_screencopy_manager_v1* screencopy_ = nullptr;
  std::uint32_t screencopyVersion_ = 0;
  zwlr_virtual_pointer_manager_v1* pointers_ = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboards_ = nullptr;
  zxdg_output_manager_v1* xdgOutputs_ = nullptr;
  std::map<std::uint32_t, Output> outputs_;
};

// The displays as the agent shows them: each output with its size in pixels, named by its
// global name, at its layout position (0,0 without xdg-output) stretched by the largest
// pixels-per-unit of the outputs, so that scaled outputs never overlap in points.
std::vector<platform::Display> displaysOf(const std::map<std::uint32_t, Output>& outputs);

// A position in the displays' points as the virtual pointer takes it: a point of the layout's
// bounding box, as x of width and y of height. None without outputs.
struct LayoutPoint {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};
std::optional<LayoutPoint> toLayout(const std::map<std::uint32_t, Output>& outputs,
                                    platform::Point at);

// The desktop's own connection, shared by its screen, display modes and input; `lock` is held
// for every use of it.
struct Session {
  std::mutex lock;
  std::unique_ptr<Connection> connection;
};

}  // namespace wayland::wlr
