#include "platform/linux/wayland/PipeWireStream.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ScreenPlatform.hpp"

namespace wayland {
namespace {

// The largest picture taken from a stream: beyond it a size is not believed.
constexpr std::uint32_t kMaxSide = 16384;
// The largest pointer image taken from a stream's metadata.
constexpr int kMaxCursorSide = 1024;
// How long `start` waits for the node to be linked.
constexpr auto kConnectWait = std::chrono::seconds(5);

// The metadata of a pointer with a square image of `side` pixels.
constexpr int cursorMetaSize(int side) {
  return static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4;
}

void initPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

[[noreturn]] void failToStart(const std::string& why) {
  throw platform::CaptureError(platform::kCaptureFailedToStart, why);
}

}  // namespace

struct PipeWireStream::State {
  FrameFeed& feed;
  int remoteFd;
  std::uint32_t node;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{};
  spa_hook streamListener{};
  spa_hook registryListener{};

  // Written on the PipeWire thread, read by `start` under `lock`.
  std::mutex lock;
  std::condition_variable changed;
  pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
  bool dropped = false;  // unconnected again, as when the session manager finds no such node
  std::string error;

  // Only touched on the PipeWire thread (or with its loop locked).
  spa_video_info_raw format{};
  bool haveFormat = false;
  bool stopping = false;
  bool linked = false;  // the node was linked once: losing it later ends the feed
  bool ended = false;
  bool cursorHidden = false;

  State(FrameFeed& f, int fd, std::uint32_t n) : feed(f), remoteFd(fd), node(n) {}

  void end() {
    if (stopping || ended || !linked) return;
    ended = true;
    feed.end();
  }

  void setState(pw_stream_state s, const char* why) {
    {
      std::lock_guard guard(lock);
      if (s == PW_STREAM_STATE_UNCONNECTED && state != PW_STREAM_STATE_UNCONNECTED) dropped = true;
      state = s;
      if (s == PW_STREAM_STATE_ERROR) error = why ? why : "stream error";
    }
    changed.notify_all();
  }

  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state now,
                             const char* why) {
    auto* self = static_cast<State*>(data);
    if (now == PW_STREAM_STATE_STREAMING) self->linked = true;
    self->setState(now, why);
    // The node went away, or the link broke: the desktop stopped sharing.
    if (now == PW_STREAM_STATE_ERROR ||
        (now == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED)) {
      self->end();
    }
  }

  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<State*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
      return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    self->format = info;
    self->haveFormat = true;

    // Shared memory only: a picture must be readable by the processor.
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[3];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    // The pointer apart from the picture, where the source offers it (GNOME's compositor
    // sends it only to a consumer that takes its whole declared size).
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(384), cursorMetaSize(1),
                                 cursorMetaSize(kMaxCursorSide))));
    pw_stream_update_params(self->stream, params, 3);
  }

  static void onProcess(void* data) {
    auto* self = static_cast<State*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
    if (buffer == nullptr) return;
    self->take(*buffer->buffer);
    pw_stream_queue_buffer(self->stream, buffer);
  }

  // Hands one buffer's picture to the feed, if everything about it holds together.
  void take(const spa_buffer& buffer) {
    if (stopping || ended) return;
    takeCursor(buffer);
    if (!haveFormat || buffer.n_datas < 1) return;
    if (format.format != SPA_VIDEO_FORMAT_BGRx && format.format != SPA_VIDEO_FORMAT_BGRA) return;
    if (const auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
        header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) {
      return;
    }
    const spa_data& d = buffer.datas[0];
    if (d.type != SPA_DATA_MemFd && d.type != SPA_DATA_MemPtr) return;  // what was asked for
    if (d.data == nullptr || d.chunk == nullptr) return;
    if ((d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) || d.chunk->size == 0) return;
    const std::uint32_t width = format.size.width, height = format.size.height;
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return;
    const std::uint64_t row = std::uint64_t{width} * 4;
    const std::uint64_t stride =
        d.chunk->stride > 0 ? static_cast<std::uint64_t>(d.chunk->stride) : row;
    if (d.chunk->stride < 0 || stride < row || stride > row + 4096) return;
    // The picture must lie inside what is mapped of the buffer.
    const std::uint64_t offset = d.chunk->offset;
    const std::uint64_t needed = stride * (height - 1) + row;
    if (offset > d.maxsize || needed > d.maxsize - offset) return;
    feed.picture(static_cast<const std::uint8_t*>(d.data) + offset, static_cast<int>(stride),
                 static_cast<int>(width), static_cast<int>(height));
  }

  // Passes on the pointer's metadata, if the buffer has any that holds together: the image
  // when it changed, and where the hot spot is (nothing while it is off the monitor or hidden).
  void takeCursor(const spa_buffer& buffer) {
    const spa_meta* meta = spa_buffer_find_meta(&buffer, SPA_META_Cursor);
    if (meta == nullptr || meta->data == nullptr || meta->size < sizeof(spa_meta_cursor)) return;
    const auto* base = static_cast<const std::uint8_t*>(meta->data);
    const auto* cursor = static_cast<const spa_meta_cursor*>(meta->data);
    if (!spa_meta_cursor_is_valid(cursor)) {
      feed.cursorPosition(std::nullopt);
      return;
    }
    const std::uint64_t at = cursor->bitmap_offset;
    if (at >= sizeof(spa_meta_cursor) && at + sizeof(spa_meta_bitmap) <= meta->size) {
      const auto* bitmap = reinterpret_cast<const spa_meta_bitmap*>(base + at);
      if (spa_meta_bitmap_is_valid(bitmap)) {
        if (bitmap->offset == 0) {
          cursorHidden = true;  // an invisible pointer
        } else if (auto shape = cursorShape(*cursor, *bitmap, meta->size - at)) {
          cursorHidden = false;
          feed.cursorShape(std::move(*shape));
        }
      }
    }
    if (cursorHidden) {
      feed.cursorPosition(std::nullopt);
    } else {
      feed.cursorPosition(platform::Point{static_cast<double>(cursor->position.x),
                                          static_cast<double>(cursor->position.y)});
    }
  }

  // The pointer image of `bitmap`, which has `room` bytes from its start.
  static std::optional<CursorShape> cursorShape(const spa_meta_cursor& cursor,
                                                const spa_meta_bitmap& bitmap, std::uint64_t room) {
    const std::uint32_t w = bitmap.size.width, h = bitmap.size.height;
    if (w == 0 || h == 0 || w > kMaxCursorSide || h > kMaxCursorSide || bitmap.stride <= 0) {
      return std::nullopt;
    }
    const auto stride = static_cast<std::uint64_t>(bitmap.stride);
    const std::uint64_t row = std::uint64_t{w} * 4, offset = bitmap.offset;
    if (stride < row || offset < sizeof(spa_meta_bitmap) || offset > room ||
        stride * (h - 1) + row > room - offset) {
      return std::nullopt;
    }
    // Which byte holds red, green, blue and alpha, by format.
    struct Order {
      std::uint32_t format;
      int r, g, b, a;
    };
    static constexpr Order kOrders[] = {{SPA_VIDEO_FORMAT_RGBA, 0, 1, 2, 3},
                                        {SPA_VIDEO_FORMAT_BGRA, 2, 1, 0, 3},
                                        {SPA_VIDEO_FORMAT_ARGB, 1, 2, 3, 0},
                                        {SPA_VIDEO_FORMAT_ABGR, 3, 2, 1, 0}};
    const Order* order = nullptr;
    for (const auto& o : kOrders) {
      if (o.format == bitmap.format) order = &o;
    }
    if (order == nullptr) return std::nullopt;
    CursorShape shape;
    shape.width = static_cast<int>(w);
    shape.height = static_cast<int>(h);
    shape.xhot = cursor.hotspot.x;
    shape.yhot = cursor.hotspot.y;
    shape.argb.reserve(std::size_t{w} * h);
    const auto* pixels = reinterpret_cast<const std::uint8_t*>(&bitmap) + offset;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* p = pixels + y * stride + x * 4;
        shape.argb.push_back((std::uint32_t{p[order->a]} << 24) |
                             (std::uint32_t{p[order->r]} << 16) |
                             (std::uint32_t{p[order->g]} << 8) | p[order->b]);
      }
    }
    return shape;
  }

  static void onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<State*>(data);
    // The connection to PipeWire broke: nothing more can come.
    if (id == PW_ID_CORE && res == -EPIPE) {
      self->setState(PW_STREAM_STATE_ERROR, message);
      self->end();
    }
  }

  // A node that goes away leaves the stream merely paused (or linked to another node by the
  // session manager), so its removal is watched for itself.
  static void onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<State*>(data);
    if (id == self->node) self->end();
  }

  static const pw_registry_events* registryEvents() {
    static const pw_registry_events events = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global_remove = onGlobalRemove;
      return e;
    }();
    return &events;
  }

  static const pw_stream_events* streamEvents() {
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = onStateChanged;
      e.param_changed = onParamChanged;
      e.process = onProcess;
      return e;
    }();
    return &events;
  }

  static const pw_core_events* coreEvents() {
    static const pw_core_events events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = onCoreError;
      return e;
    }();
    return &events;
  }
};

PipeWireStream::PipeWireStream(int remoteFd, std::uint32_t node, FrameFeed& feed)
    : state_(std::make_unique<State>(feed, remoteFd, node)) {}

PipeWireStream::~PipeWireStream() {
  stop();
  if (state_->remoteFd >= 0) ::close(state_->remoteFd);
}

void PipeWireStream::start() {
  State& s = *state_;
  if (s.loop != nullptr) return;
  initPipeWire();
  s.loop = pw_thread_loop_new("quillmarch-pw", nullptr);
  if (s.loop == nullptr) failToStart("PipeWire: no thread loop");
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (s.context == nullptr) failToStart("PipeWire: no context");
  if (pw_thread_loop_start(s.loop) < 0) failToStart("PipeWire: the thread did not start");

  pw_thread_loop_lock(s.loop);
  if (s.remoteFd >= 0) {
    // The connection takes the descriptor over, whether it succeeds or not.
    const int fd = s.remoteFd;
    s.remoteFd = -1;
    s.core = pw_context_connect_fd(s.context, fd, nullptr, 0);
  } else {
    s.core = pw_context_connect(s.context, nullptr, 0);
  }
  if (s.core == nullptr) {
    pw_thread_loop_unlock(s.loop);
    failToStart("PipeWire can't be reached.");
  }
  pw_core_add_listener(s.core, &s.coreListener, State::coreEvents(), &s);
  s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
  if (s.registry != nullptr) {
    pw_registry_add_listener(s.registry, &s.registryListener, State::registryEvents(), &s);
  }
  s.stream = pw_stream_new(s.core, "quillmarch-screen",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (s.stream == nullptr) {
    pw_thread_loop_unlock(s.loop);
    failToStart("PipeWire: no stream");
  }
  pw_stream_add_listener(s.stream, &s.streamListener, State::streamEvents(), &s);

  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_rectangle defaultSize{1280, 800}, minSize{1, 1}, maxSize{kMaxSide, kMaxSide};
  const spa_fraction defaultRate{30, 1}, minRate{0, 1}, maxRate{1000, 1};
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                             SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate)));
  const int r = pw_stream_connect(
      s.stream, PW_DIRECTION_INPUT, s.node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                   PW_STREAM_FLAG_DONT_RECONNECT),
      params, 1);
  pw_thread_loop_unlock(s.loop);
  if (r < 0) failToStart(std::string("PipeWire: the node can't be connected: ") + strerror(-r));

  // The stream is paused as soon as it is set up on our side; it streams once it is linked to
  // the node and the node runs. An error, or a node that never links, is a failure.
  std::unique_lock guard(s.lock);
  const bool settled = s.changed.wait_for(guard, kConnectWait, [&] {
    return s.state == PW_STREAM_STATE_STREAMING || s.state == PW_STREAM_STATE_ERROR || s.dropped;
  });
  if (!settled) failToStart("PipeWire: the node was not linked in time.");
  if (s.dropped) failToStart("PipeWire: the node can't be linked.");
  if (s.state == PW_STREAM_STATE_ERROR) failToStart("PipeWire: " + s.error);
}

void PipeWireStream::stop() noexcept {
  State& s = *state_;
  if (s.loop == nullptr) return;
  pw_thread_loop_lock(s.loop);
  s.stopping = true;
  if (s.stream != nullptr) {
    spa_hook_remove(&s.streamListener);
    pw_stream_disconnect(s.stream);
    pw_stream_destroy(s.stream);
    s.stream = nullptr;
  }
  if (s.registry != nullptr) {
    spa_hook_remove(&s.registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s.registry));
    s.registry = nullptr;
  }
  if (s.core != nullptr) {
    spa_hook_remove(&s.coreListener);
    pw_core_disconnect(s.core);
    s.core = nullptr;
  }
  pw_thread_loop_unlock(s.loop);
  pw_thread_loop_stop(s.loop);
  if (s.context != nullptr) pw_context_destroy(s.context);
  s.context = nullptr;
  pw_thread_loop_destroy(s.loop);
  s.loop = nullptr;
}

}  // namespace wayland
