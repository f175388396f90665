#include "platform/linux/X11Capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/linux/AreaScaler.hpp"
#include "platform/linux/CursorImage.hpp"
#include "platform/linux/X11.hpp"
#include "platform/linux/X11Monitors.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFrameInterval = std::chrono::microseconds(1000000 / 15);
// How long the capture keeps its image and the frames it may reuse after the screen stopped
// changing.
constexpr auto kRestTime = std::chrono::seconds(1);

// The monitor's pixels as the server last gave them, in a shared-memory image where the
// server allows one. The segment is private to this user and marked for removal as soon as
// both sides have attached, so it cannot outlive the process.
class ScreenImage {
 public:
  ScreenImage(::Display* display, int width, int height) : display_(display) {
    const int screen = DefaultScreen(display);
    Visual* visual = visual_ = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    if (visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff) {
      throw platform::CaptureError(platform::kCaptureFailedToStart,
                                   "The X display's pixel format can't be captured.");
    }
    if (XShmQueryExtension(display)) {
      image_ = XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &shm_, width, height);
      if (image_) {
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height,
                            IPC_CREAT | 0600);
        if (shm_.shmid >= 0) {
          shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
          shm_.readOnly = False;
          if (shm_.shmaddr != reinterpret_cast<char*>(-1)) {
            x11::ErrorTrap trap(display);
            XShmAttach(display, &shm_);
            attached_ = trap.sync() == 0;
          } else {
            shm_.shmaddr = image_->data = nullptr;
          }
          shmctl(shm_.shmid, IPC_RMID, nullptr);
        }
        if (!attached_) release();
      }
    }
    if (!image_) {
      // No shared memory (a remote server): the pixels come over the connection instead.
      image_ = XCreateImage(display, visual, depth, ZPixmap, 0, nullptr, width, height, 32, 0);
      if (image_) {
        image_->data = static_cast<char*>(
            std::calloc(static_cast<std::size_t>(image_->bytes_per_line) * height, 1));
      }
    }
    if (!image_ || !image_->data || image_->bits_per_pixel != 32 ||
        image_->byte_order != LSBFirst) {
      release();
      throw platform::CaptureError(platform::kCaptureFailedToStart,
                                   "The X display's pixel format can't be captured.");
    }
  }
  ~ScreenImage() { release(); }
  ScreenImage(const ScreenImage&) = delete;
  ScreenImage& operator=(const ScreenImage&) = delete;

  bool grab(Window root, int x, int y) {
    x11::ErrorTrap trap(display_);
    if (attached_) {
      if (!XShmGetImage(display_, root, image_, x, y, AllPlanes)) return false;
    } else if (!XGetSubImage(display_, root, x, y, image_->width, image_->height, AllPlanes,
                             ZPixmap, image_, 0, 0)) {
      return false;
    }
    return trap.sync() == 0;
  }

  // Reads only the part (x, y, w, h) of the monitor at (originX, originY) into the image,
  // over the connection: for the small changes of typing that is far cheaper than moving the
  // whole monitor through shared memory.
  bool grabPart(Window root, int originX, int originY, int x, int y, int w, int h) {
    x11::ErrorTrap trap(display_);
    if (!XGetSubImage(display_, root, originX + x, originY + y, static_cast<unsigned>(w),
                      static_cast<unsigned>(h), AllPlanes, ZPixmap, image_, x, y)) {
      return false;
    }
    return trap.sync() == 0;
  }

  // Reads `area` of the monitor at (originX, originY) and says where its pixels are: through
  // shared memory to the start of the segment, rows packed, so that only as much of it is
  // touched as the area needs; else over the connection into the image at the area's place.
  std::optional<FrameView> grabArea(Window root, int originX, int originY, FrameArea area) {
    x11::ErrorTrap trap(display_);
    if (attached_) {
      XImage* part = XShmCreateImage(
          display_, visual_, static_cast<unsigned>(image_->depth), ZPixmap, shm_.shmaddr, &shm_,
          static_cast<unsigned>(area.width), static_cast<unsigned>(area.height));
      if (!part) return std::nullopt;
      const bool got =
          XShmGetImage(display_, root, part, originX + area.x, originY + area.y, AllPlanes) != 0;
      const auto stride = static_cast<std::size_t>(part->bytes_per_line);
      part->data = nullptr;  // the segment is the image's, not this header's
      XDestroyImage(part);
      if (!got || trap.sync() != 0) return std::nullopt;
      return FrameView{reinterpret_cast<const std::uint8_t*>(shm_.shmaddr), stride, area};
    }
    if (!grabPart(root, originX, originY, area.x, area.y, area.width, area.height)) {
      return std::nullopt;
    }
    const auto stride = static_cast<std::size_t>(image_->bytes_per_line);
    return FrameView{
        pixels() + static_cast<std::size_t>(area.y) * stride + static_cast<std::size_t>(area.x) * 4,
        stride, area};
  }

  const std::uint8_t* pixels() const { return reinterpret_cast<std::uint8_t*>(image_->data); }
  int stride() const { return image_->bytes_per_line; }
  int width() const { return image_->width; }
  int height() const { return image_->height; }

 private:
  void release() {
    if (!image_) return;
    if (attached_) {
      XShmDetach(display_, &shm_);
      XSync(display_, False);
      attached_ = false;
    }
    if (shm_.shmaddr) {
      shmdt(shm_.shmaddr);
      shm_.shmaddr = nullptr;
      image_->data = nullptr;  // XDestroyImage must not free the segment
    }
    XDestroyImage(image_);
    image_ = nullptr;
  }

  ::Display* display_;
  Visual* visual_ = nullptr;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

// An area of a frame: columns x0 ≤ x < x1, rows y0 ≤ y < y1.
struct Area {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  std::int64_t size() const { return empty() ? 0 : std::int64_t{x1 - x0} * (y1 - y0); }
  // The smallest area holding both.
  Area join(const Area& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
  }
  friend bool operator==(const Area&, const Area&) = default;
};

// Draws the cursor with its hot spot at (x, y) in frame coordinates; returns where it went.
Area drawCursorArea(const CursorImage& cursor, int x, int y, platform::Frame& frame) {
  const FrameArea a = drawCursor(cursor, x, y, frame);
  if (a.empty()) return {};
  return {a.x, a.y, a.x + a.width, a.y + a.height};
}

}  // namespace

// What the capture thread gathers for the reader while the stream is read on demand, under
// `lock`. Areas are in monitor pixels, which are the frame's.
struct X11CaptureStream::Shared {
  std::atomic<bool> reading{false};
  std::mutex lock;
  Area pending;               // changed since the last read
  bool pointerDirty = false;  // the pointer moved, changed shape or went in or out since then
  CursorImage cursor;
  std::uint64_t shapes = 0;        // counts the shapes in `cursor`
  int cursorX = -1, cursorY = -1;  // on the root window
  platform::Point origin;          // of the monitor on the root window
  int width = 0, height = 0;       // of the monitor
};

struct X11CaptureStream::Grabber {
  x11::DisplayPtr display;
  Window root = 0;
  Damage damage = 0;
  XserverRegion region = 0;
  int damageEvent = 0, randrEvent = 0, fixesEvent = 0;
  bool haveRandr = false;
  platform::Display monitor;
  std::unique_ptr<ScreenImage> image;
  std::unique_ptr<AreaScaler> scaler;
  CursorImage cursor;
  int cursorX = -1, cursorY = -1;
  // Frames are reused once nobody else holds them, so a steady stream allocates nothing.
  // Each remembers which grab it shows and where its cursor is, so that bringing it up to
  // date copies only what changed since (when the stream is not scaled).
  struct Pooled {
    std::shared_ptr<platform::Frame> frame;
    std::uint64_t grab = 0;  // 0: contents unknown
    Area cursor;
  };
  std::vector<Pooled> pool;
  std::uint64_t grabs = 0;
  std::deque<std::pair<std::uint64_t, Area>> changes;  // the areas of the latest grabs
  std::uint64_t delivered = 0;  // the grab the last delivered frame shows; 0: none or unknown
  Area deliveredCursor;         // where that frame's cursor is
  std::uint64_t shapes = 0;     // counts the cursor shapes read
  std::uint64_t deliveredShape = 0;
  std::shared_ptr<const PointerShape> apart;  // the shape as it goes apart, made once per shape
  Shared* shared = nullptr;

  ~Grabber() {
    if (damage) XDamageDestroy(display.get(), damage);
    if (region) XFixesDestroyRegion(display.get(), region);
    image.reset();
  }

  // Records a grab of `area` of the monitor.
  void grabbed(const Area& area) {
    changes.emplace_back(++grabs, area);
    if (changes.size() > 8) changes.pop_front();
  }

  void fit(int width, int height) {
    for (auto& p : pool) p.grab = 0;
    changes.clear();
    delivered = 0;
    image = std::make_unique<ScreenImage>(display.get(), monitor.width, monitor.height);
    if (!scaler || scaler->sourceWidth() != monitor.width ||
        scaler->sourceHeight() != monitor.height) {
      scaler = std::make_unique<AreaScaler>(monitor.width, monitor.height, width, height);
    }
  }

  void readCursor() {
    ++shapes;
    x11::XPtr<XFixesCursorImage> shape(XFixesGetCursorImage(display.get()));
    if (!shape) return;
    cursor.width = shape->width;
    cursor.height = shape->height;
    cursor.xhot = shape->xhot;
    cursor.yhot = shape->yhot;
    cursor.argb.resize(static_cast<std::size_t>(shape->width) * shape->height);
    // The pixels come as one `unsigned long` each, which is 64 bits on most machines.
    for (std::size_t i = 0; i < cursor.argb.size(); ++i) {
      cursor.argb[i] = static_cast<std::uint32_t>(shape->pixels[i]);
    }
    if (shared) {
      std::lock_guard guard(shared->lock);
      shared->cursor = cursor;
      ++shared->shapes;
    }
  }

  // Whether the pointer moved since the last look.
  bool pointerMoved() {
    Window rootReturn, child;
    int x = 0, y = 0, wx, wy;
    unsigned mask;
    if (!XQueryPointer(display.get(), root, &rootReturn, &child, &x, &y, &wx, &wy, &mask)) {
      return false;
    }
    const bool moved = x != cursorX || y != cursorY;
    cursorX = x;
    cursorY = y;
    if (moved && shared) {
      std::lock_guard guard(shared->lock);
      shared->cursorX = x;
      shared->cursorY = y;
    }
    return moved;
  }

  // Lets go of what a resting screen does not need: the frames nobody else holds (only the
  // delivered one is), and the monitor's image, which the next change reads whole again.
  void rest() {
    std::erase_if(pool, [](const Pooled& p) { return p.frame.use_count() == 1; });
    image.reset();
  }

  Pooled& spareFrame(int width, int height) {
    for (auto& p : pool) {
      if (p.frame.use_count() == 1) return p;
    }
    auto f = std::make_shared<platform::Frame>();
    f->width = width;
    f->height = height;
    f->bytesPerRow = width * 4;
    f->pixels.resize(static_cast<std::size_t>(f->bytesPerRow) * height);
    if (pool.size() >= 4) pool.erase(pool.begin());  // held elsewhere for long; let it go
    pool.push_back({f, 0, {}});
    return pool.back();
  }

  // An area of the monitor as the area of the stream's frames whose pixels depend on it.
  Area toFrame(const Area& area) const {
    if (area.empty()) return {};
    const FrameArea a = scaler->affected({area.x0, area.y0, area.x1 - area.x0, area.y1 - area.y0});
    return {a.x, a.y, a.x + a.width, a.y + a.height};
  }

  // The newest picture of the monitor at the stream size, with the cursor drawn in or carried
  // apart, and where it differs from the frame delivered before it.
  std::shared_ptr<const platform::Frame> compose(int width, int height, bool pointerOut) {
    Pooled& p = spareFrame(width, height);
    platform::Frame& frame = *p.frame;
    const bool known = p.grab != 0 && !changes.empty() && p.grab + 1 >= changes.front().first;
    if (known) {
      // Only the areas grabbed since this frame was made, and its old cursor, are stale.
      // They are made one by one: the cursor and a change are often far apart.
      auto refresh = [&](const Area& area) {
        if (area.empty()) return;
        scaler->scale(image->pixels(), image->stride(), frame.pixels.data(),
                      {area.x0, area.y0, area.x1 - area.x0, area.y1 - area.y0});
      };
      refresh(p.cursor);
      for (const auto& [grab, area] : changes) {
        if (grab > p.grab) refresh(toFrame(area));
      }
    } else {
      scaler->scale(image->pixels(), image->stride(), frame.pixels.data());
    }
    p.grab = grabs;
    p.cursor = {};
    frame.pointer.reset();
    frame.pointerAt.reset();
    const auto x = static_cast<std::int64_t>(cursorX - static_cast<int>(monitor.origin.x));
    const auto y = static_cast<std::int64_t>(cursorY - static_cast<int>(monitor.origin.y));
    const int frameX = static_cast<int>(x * width / std::max(monitor.width, 1));
    const int frameY = static_cast<int>(y * height / std::max(monitor.height, 1));
    if (pointerOut) {
      if (!apart || apart->serial != shapes) apart = apartShape(cursor, shapes);
      frame.pointer = apart;
      if (x >= 0 && y >= 0 && frameX < width && frameY < height) {
        frame.pointerAt = FramePoint{frameX, frameY};
      }
    } else if (!cursor.argb.empty()) {
      p.cursor = drawCursorArea(cursor, frameX, frameY, frame);
    }
    // Against the frame delivered before: the grabs since, where its cursor was and where
    // this one's is.
    const bool followed =
        delivered != 0 &&
        (delivered == grabs || (!changes.empty() && delivered + 1 >= changes.front().first));
    if (followed) {
      // A cursor that stayed as it was changes nothing: the pixels under it change only
      // inside a grab, which counts anyway. Left in, it would stretch a small change's box
      // to wherever the pointer rests.
      const bool cursorMoved = p.cursor != deliveredCursor || shapes != deliveredShape;
      Area changed = cursorMoved ? deliveredCursor.join(p.cursor) : Area{};
      for (const auto& [grab, area] : changes) {
        if (grab > delivered) changed = changed.join(toFrame(area));
      }
      frame.changed =
          FrameArea{changed.x0, changed.y0, changed.x1 - changed.x0, changed.y1 - changed.y0}.clip(
              {width, height});
    } else {
      frame.changed.reset();
    }
    delivered = grabs;
    deliveredCursor = p.cursor;
    deliveredShape = shapes;
    return p.frame;
  }
};

// The session's side of a stream read on demand: its own connection and shared-memory image,
// used only from the session's send task.
class X11CaptureStream::Reader : public platform::FrameReader {
 public:
  Reader(const std::string& display, Shared& shared, const std::atomic<bool>& pointerOut)
      : display_(x11::open(display)), shared_(shared), pointerOut_(pointerOut) {
    root_ = DefaultRootWindow(display_.get());
  }
  ~Reader() override { image_.reset(); }

  bool active() const override { return shared_.reading.load(); }

  std::optional<platform::ReadFrame> read(bool all) override {
    Area area;
    bool dirty;
    platform::Point origin;
    int width, height, cursorX, cursorY;
    {
      std::lock_guard guard(shared_.lock);
      if (!shared_.reading) return std::nullopt;
      width = shared_.width;
      height = shared_.height;
      area = all ? Area{0, 0, width, height} : shared_.pending;
      dirty = shared_.pointerDirty;
      shared_.pending = {};
      shared_.pointerDirty = false;
      if (shapes_ != shared_.shapes) {
        cursor_ = shared_.cursor;
        shapes_ = shared_.shapes;
      }
      origin = shared_.origin;
      cursorX = shared_.cursorX;
      cursorY = shared_.cursorY;
    }
    const bool out = pointerOut_.load();
    const int x = cursorX - static_cast<int>(origin.x), y = cursorY - static_cast<int>(origin.y);
    const FrameArea monitor{0, 0, width, height};
    const FrameArea pointerArea =
        out || cursor_.argb.empty()
            ? FrameArea{}
            : FrameArea{x - cursor_.xhot, y - cursor_.yhot, cursor_.width, cursor_.height}.clip(
                  {width, height});
    FrameArea changed =
        FrameArea{area.x0, area.y0, area.x1 - area.x0, area.y1 - area.y0}.clip({width, height});
    // Where the pointer was drawn is read again to wipe it, and where it is now to draw it.
    if (dirty || all) changed = changed.join(drawn_).join(pointerArea).clip({width, height});
    if (changed.empty()) return platform::ReadFrame{};
    auto missed = [&] {
      std::lock_guard guard(shared_.lock);
      shared_.pending = shared_.pending.join(
          {changed.x, changed.y, changed.x + changed.width, changed.y + changed.height});
      shared_.pointerDirty = shared_.pointerDirty || dirty;
    };
    try {
      if (image_ && (image_->width() != width || image_->height() != height)) image_.reset();
      if (!image_) image_ = std::make_unique<ScreenImage>(display_.get(), width, height);
    } catch (const platform::CaptureError&) {
      missed();
      return std::nullopt;
    }
    auto view =
        image_->grabArea(root_, static_cast<int>(origin.x), static_cast<int>(origin.y), changed);
    if (!view || !monitor.holds(changed)) {
      missed();  // the monitor is changing; its new geometry comes as an event
      return std::nullopt;
    }
    if (!pointerArea.empty()) {
      // The reader's own pixels: drawing into them changes no one else's.
      drawCursor(cursor_, x, y, const_cast<std::uint8_t*>(view->origin), view->stride, changed);
    }
    if (dirty || all) drawn_ = pointerArea;
    return platform::ReadFrame{changed, *view};
  }

  void release() override { image_.reset(); }

  std::shared_ptr<const PointerShape> pointerShape() const override {
    if (!pointerOut_.load()) return nullptr;
    std::lock_guard guard(shared_.lock);
    if (!apart_ || apart_->serial != shared_.shapes) {
      apart_ = apartShape(shared_.cursor, shared_.shapes);
    }
    return apart_;
  }

  std::optional<FramePoint> pointerPosition() const override {
    if (!pointerOut_.load()) return std::nullopt;
    std::lock_guard guard(shared_.lock);
    const int x = shared_.cursorX - static_cast<int>(shared_.origin.x);
    const int y = shared_.cursorY - static_cast<int>(shared_.origin.y);
    if (x < 0 || y < 0 || x >= shared_.width || y >= shared_.height) return std::nullopt;
    return FramePoint{x, y};
  }

 private:
  x11::DisplayPtr display_;
  Window root_ = 0;
  Shared& shared_;
  const std::atomic<bool>& pointerOut_;
  std::unique_ptr<ScreenImage> image_;
  CursorImage cursor_;
  std::uint64_t shapes_ = 0;
  FrameArea drawn_;  // where the pointer is drawn in what the reader last read
  mutable std::shared_ptr<const PointerShape> apart_;
};

X11CaptureStream::X11CaptureStream(std::string display, platform::Display target, int width,
                                   int height, std::function<void(const platform::Sample&)> deliver)
    : display_(std::move(display)),
      target_(target),
      width_(width),
      height_(height),
      deliver_(std::move(deliver)) {}

X11CaptureStream::~X11CaptureStream() { stop(); }

void X11CaptureStream::start() {
  if (thread_.joinable()) return;
  auto g = std::make_unique<Grabber>();
  try {
    g->display = x11::open(display_);
  } catch (const std::exception& e) {
    throw platform::CaptureError(platform::kCaptureFailedToStart, e.what());
  }
  ::Display* d = g->display.get();
  g->root = DefaultRootWindow(d);
  int error = 0;
  if (!XDamageQueryExtension(d, &g->damageEvent, &error)) {
    throw platform::CaptureError(platform::kCaptureFailedToStart,
                                 "The X server lacks the DAMAGE extension.");
  }
  if (!XFixesQueryExtension(d, &g->fixesEvent, &error)) {
    throw platform::CaptureError(platform::kCaptureFailedToStart,
                                 "The X server lacks the XFIXES extension.");
  }
  g->haveRandr = XRRQueryExtension(d, &g->randrEvent, &error);
  g->monitor = x11::monitor(d, target_.id).value_or(target_);
  // Unscaled, the session reads what it needs when it needs it (see the class comment).
  const bool reading = g->monitor.width == width_ && g->monitor.height == height_;
  shared_ = std::make_shared<Shared>();
  reader_.reset();
  if (reading) {
    shared_->reading = true;
    shared_->origin = g->monitor.origin;
    shared_->width = g->monitor.width;
    shared_->height = g->monitor.height;
    g->shared = shared_.get();
    try {
      reader_ = std::make_unique<Reader>(display_, *shared_, pointerOut_);
    } catch (const std::exception& e) {
      throw platform::CaptureError(platform::kCaptureFailedToStart, e.what());
    }
  } else {
    g->fit(width_, height_);
  }
  g->region = XFixesCreateRegion(d, nullptr, 0);
  g->damage = XDamageCreate(d, g->root, XDamageReportNonEmpty);
  XFixesSelectCursorInput(d, g->root, XFixesDisplayCursorNotifyMask);
  if (g->haveRandr) XRRSelectInput(d, g->root, RRScreenChangeNotifyMask);
  // A new damage object reports the whole window once; the first grab covers that.
  XSync(d, False);
  XDamageSubtract(d, g->damage, None, None);
  XSync(d, False);
  XEvent stale;
  while (XCheckTypedEvent(d, g->damageEvent + XDamageNotify, &stale)) {
  }
  g->readCursor();
  g->pointerMoved();
  if (reading) {
    // The first read, whole, shows the display can be read; the session reads it again.
    if (!reader_->read(true)) {
      throw platform::CaptureError(platform::kCaptureFailedToStart,
                                   "The X display could not be read.");
    }
    reader_->release();
  } else {
    if (!g->image->grab(g->root, static_cast<int>(g->monitor.origin.x),
                        static_cast<int>(g->monitor.origin.y))) {
      throw platform::CaptureError(platform::kCaptureFailedToStart,
                                   "The X display could not be read.");
    }
    g->grabbed({0, 0, g->monitor.width, g->monitor.height});
  }
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw platform::CaptureError(platform::kCaptureFailedToStart,
                                 "The capture could not be started.");
  }
  thread_ = std::thread([this, grabber = std::move(g)]() mutable { run(std::move(grabber)); });
}

void X11CaptureStream::stop() noexcept {
  if (thread_.joinable()) {
    const char byte = 0;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

platform::FrameReader* X11CaptureStream::reader() { return reader_.get(); }

bool X11CaptureStream::leavePointerOut(bool out) {
  if (pointerOut_.exchange(out) != out && wake_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
  }
  return true;
}

void X11CaptureStream::run(std::unique_ptr<Grabber> g) {
  ::Display* d = g->display.get();
  platform::Sample first;
  first.status = platform::FrameStatus::complete;
  if (shared_->reading) {
    first.readable = true;
  } else {
    first.image = g->compose(width_, height_, pointerOut_.load());
  }
  deliver_(first);

  Area changed;  // what changed since the last grab, in monitor coordinates
  bool cursorChanged = false;
  auto lastFrame = Clock::now();
  auto lastMove = lastFrame;
  for (;;) {
    // Asleep in poll() until the server says something or it is time to look at the pointer,
    // whose moves produce no damage.
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The pointer is looked at every frame interval while it moves, and less often once it
    // has rested for a while, so an idle desktop costs next to nothing.
    const bool resting = Clock::now() - lastMove > std::chrono::seconds(2);
    int timeout = resting ? 200 : static_cast<int>(kFrameInterval.count() / 1000);
    if (!changed.empty() || cursorChanged) {
      const auto due = lastFrame + kFrameInterval - Clock::now();
      timeout = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(due).count()));
    }
    if (XPending(d) == 0) ::poll(fds, 2, timeout);
    if (fds[1].revents & POLLIN) {
      char bytes[16];
      const auto n = ::read(wake_[0], bytes, sizeof bytes);
      if (n > 0 && std::memchr(bytes, 0, static_cast<std::size_t>(n))) return;
      cursorChanged = true;  // the pointer is to be drawn in or left out
    }

    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == g->damageEvent + XDamageNotify) {
        // Take the damage (which re-arms the report) and keep only what touches our monitor.
        XDamageSubtract(d, g->damage, None, g->region);
        int count = 0;
        XRectangle bounds;
        x11::XPtr<XRectangle> rects(XFixesFetchRegionAndBounds(d, g->region, &count, &bounds));
        const auto& m = g->monitor;
        const Area area{
            std::max(0, bounds.x - static_cast<int>(m.origin.x)),
            std::max(0, bounds.y - static_cast<int>(m.origin.y)),
            std::min(m.width, bounds.x + bounds.width - static_cast<int>(m.origin.x)),
            std::min(m.height, bounds.y + bounds.height - static_cast<int>(m.origin.y))};
        if (count > 0) changed = changed.join(area);
      } else if (event.type == g->fixesEvent + XFixesCursorNotify) {
        g->readCursor();
        cursorChanged = true;
      } else if (g->haveRandr && event.type == g->randrEvent + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        if (auto now = x11::monitor(d, target_.id)) {
          if (now->width != g->monitor.width || now->height != g->monitor.height ||
              now->origin != g->monitor.origin) {
            g->monitor = *now;
            if (shared_->reading && now->width == width_ && now->height == height_) {
              std::lock_guard guard(shared_->lock);
              shared_->origin = now->origin;
            } else {
              // Frames of another size must be scaled: delivered as before, from now on.
              shared_->reading = false;
              try {
                g->fit(width_, height_);
              } catch (const platform::CaptureError&) {
                return;  // the stream ends; the session sees no more frames
              }
            }
            changed = {0, 0, now->width, now->height};
          }
        }
      }
    }
    if (g->pointerMoved()) {
      cursorChanged = true;
      lastMove = Clock::now();
    }
    if (shared_->reading) {
      // Read on demand: the session hears that something changed once, when the first change
      // since its last read comes; it reads everything gathered by then.
      if (!changed.empty() || cursorChanged) {
        bool tell;
        {
          std::lock_guard guard(shared_->lock);
          tell = shared_->pending.empty() && !shared_->pointerDirty;
          shared_->pending = shared_->pending.join(changed);
          shared_->pointerDirty = shared_->pointerDirty || cursorChanged;
        }
        changed = {};
        cursorChanged = false;
        if (tell) {
          platform::Sample sample;
          sample.status = platform::FrameStatus::complete;
          sample.readable = true;
          deliver_(sample);
        }
      }
      continue;
    }
    if (changed.empty() && !cursorChanged) {
      if (g->image && Clock::now() - lastFrame > kRestTime) g->rest();
      continue;
    }
    if (Clock::now() - lastFrame < kFrameInterval) continue;

    const int originX = static_cast<int>(g->monitor.origin.x);
    const int originY = static_cast<int>(g->monitor.origin.y);
    // Small changes are read on their own; large ones take the whole monitor at once.
    const Area whole{0, 0, g->monitor.width, g->monitor.height};
    if (!g->image) {
      // Rested: the image is made again and read whole, and every frame is made anew from it.
      try {
        g->image = std::make_unique<ScreenImage>(d, g->monitor.width, g->monitor.height);
      } catch (const platform::CaptureError&) {
        return;  // the stream ends; the session sees no more frames
      }
      changed = whole;
    }
    const bool small = changed.size() * 4 < whole.size();
    if (!changed.empty()) {
      if (!(small ? g->image->grabPart(g->root, originX, originY, changed.x0, changed.y0,
                                       changed.x1 - changed.x0, changed.y1 - changed.y0)
                  : g->image->grab(g->root, originX, originY))) {
        lastFrame = Clock::now();  // the monitor is changing; the screen-change event follows
        continue;
      }
      g->grabbed(small ? changed : whole);
    }
    changed = {};
    cursorChanged = false;
    lastFrame = Clock::now();
    platform::Sample sample;
    sample.status = platform::FrameStatus::complete;
    sample.image = g->compose(width_, height_, pointerOut_.load());
    deliver_(sample);
  }
}
