#include "platform/linux/wayland/PortalSession.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>

#include "platform/ScreenPlatform.hpp"
#include "platform/linux/wayland/Bus.hpp"
#include "platform/linux/wayland/PortalGrant.hpp"

namespace wayland {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";

// Device types, source types and cursor modes of the portal's interfaces.
constexpr std::uint32_t kKeyboard = 1, kPointer = 2;
constexpr std::uint32_t kMonitor = 1;
constexpr std::uint32_t kCursorHidden = 1, kCursorEmbedded = 2, kCursorMetadata = 4;
// A Request's response codes: 0 success, 1 the person cancelled, 2 anything else.
constexpr std::uint32_t kCancelled = 1;

// How long the first input of a new session waits for the clients to bind its devices.
constexpr auto kPrimingWait = std::chrono::milliseconds(200);
constexpr std::int32_t kShiftKeysym = 0xFFE1;

// How long one input call may take to be taken on by the portal.
constexpr auto kInputWait = std::chrono::seconds(1);

// Every portal call but the dialog's answer returns at once; this bounds each of them.
constexpr auto kCallWait = std::chrono::seconds(5);

// The failure of one step, with a sentence for the log.
struct StepFailed {
  int code;
  std::string why;
};

// Appends {key: value} to an a{sv} being built.
template <typename T>
int appendOption(sd_bus_message* m, const char* key, char type, T value) {
  const char signature[2] = {type, 0};
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append_basic(m, 's', key);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', signature);
  if constexpr (std::is_pointer_v<T>) {
    if (r >= 0) r = sd_bus_message_append_basic(m, type, value);
  } else {
    if (r >= 0) r = sd_bus_message_append_basic(m, type, &value);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Whether the variant the message is at holds `signature`.
bool variantHolds(sd_bus_message* m, const char* signature) {
  char type = 0;
  const char* contents = nullptr;
  return sd_bus_message_peek_type(m, &type, &contents) > 0 && type == 'v' && contents &&
         std::string_view(contents) == signature;
}

// What a Request's Response carried, of the results this program reads.
struct Response {
  bool arrived = false;
  std::uint32_t code = 2;
  std::string sessionHandle;
  std::uint32_t devices = 0;
  std::optional<PortalSession::Stream> stream;  // the first one
  std::string restoreToken;
};

// Reads one stream (ua{sv}) of the Start response: its node and its size.
int readStream(sd_bus_message* m, PortalSession::Stream& stream) {
  int r = sd_bus_message_enter_container(m, 'r', "ua{sv}");
  if (r <= 0) return r;
  r = sd_bus_message_read_basic(m, 'u', &stream.node);
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read_basic(m, 's', &key);
    if (r >= 0 && std::string_view(key) == "size" && variantHolds(m, "(ii)")) {
      r = sd_bus_message_read(m, "v", "(ii)", &stream.width, &stream.height);
    } else if (r >= 0) {
      r = sd_bus_message_skip(m, "v");
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r >= 0) r = sd_bus_message_exit_container(m);
  return r < 0 ? r : 1;
}

// Reads Response(u response, a{sv} results).
int readResponse(sd_bus_message* m, Response& out) {
  int r = sd_bus_message_read_basic(m, 'u', &out.code);
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read_basic(m, 's', &key);
    if (r < 0) break;
    const std::string_view name(key);
    const char* text = nullptr;
    if (name == "session_handle" && (variantHolds(m, "s") || variantHolds(m, "o"))) {
      char type = 0;
      const char* contents = nullptr;
      sd_bus_message_peek_type(m, &type, &contents);
      r = sd_bus_message_read(m, "v", contents, &text);
      if (r >= 0) out.sessionHandle = text;
    } else if (name == "devices" && variantHolds(m, "u")) {
      r = sd_bus_message_read(m, "v", "u", &out.devices);
    } else if (name == "restore_token" && variantHolds(m, "s")) {
      r = sd_bus_message_read(m, "v", "s", &text);
      if (r >= 0) out.restoreToken = text;
    } else if (name == "streams" && variantHolds(m, "a(ua{sv})")) {
      r = sd_bus_message_enter_container(m, 'v', "a(ua{sv})");
      if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "(ua{sv})");
      // Only the first stream counts: the sources asked for one monitor.
      while (r >= 0 && !sd_bus_message_at_end(m, false)) {
        if (out.stream) {
          r = sd_bus_message_skip(m, "(ua{sv})");
        } else {
          PortalSession::Stream stream;
          r = readStream(m, stream);
          if (r >= 0) out.stream = stream;
        }
      }
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r >= 0) r = sd_bus_message_exit_container(m);
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  return r;
}

}  // namespace

struct PortalSession::State {
  Options options;
  std::shared_ptr<Bus> bus;
  std::string sender;  // our unique name as request paths spell it
  std::uint32_t remoteDesktopVersion = 0;
  std::uint32_t screenCastVersion = 0;
  std::uint32_t sourceTypes = 0;
  std::uint32_t deviceTypes = 0;
  std::uint32_t cursorModes = 0;

  // Signal handlers run on the bus thread under the bus's lock and take `lock`: the bus is
  // never called while `lock` is held.
  mutable std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, Response> responses;  // by request path
  std::string session;                        // the running session's path
  std::optional<Stream> stream;
  std::uint32_t devices = 0;
  bool ending = false;
  std::function<void()> closed;
  std::unique_ptr<Bus::Match> closedMatch;
  unsigned tokens = 0;

  std::mutex startLock;  // one start at a time
  std::mutex inputLock;  // one input call at a time, in the order posted

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  std::uint32_t property(const char* interface, const char* name) {
    std::uint32_t value = 0;
    bus->call(
        kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        [&](sd_bus_message* m) { sd_bus_message_append(m, "ss", interface, name); },
        [&](sd_bus_message* m) {
          if (sd_bus_message_read(m, "v", "u", &value) < 0) {
            throw BusError({}, std::string(name) + " is not a number.");
          }
        },
        options.probeWait);
    return value;
  }

  // The desktop closed the running session.
  void lostSession() {
    std::function<void()> notify;
    {
      std::lock_guard guard(lock);
      if (!session.empty()) notify = closed;
      session.clear();
      stream.reset();
      devices = 0;
    }
    if (notify) notify();
  }

  // A method that answers through a Request: subscribes to the Response at the path the
  // request will have before calling (the answer may come before the call returns), and waits
  // up to `wait` for it. `fill` appends the arguments before the options; `extra` appends
  // entries to the options after the handle token.
  template <typename Fill, typename Extra>
  Response request(const char* interface, const char* member, Fill fill, Extra extra,
                   std::chrono::milliseconds wait) {
    const std::string token = "quillmarch" + std::to_string(++tokens);
    const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
    {
      std::lock_guard guard(lock);
      responses[path] = Response{};
    }
    struct Forget {
      State* self;
      const std::string& path;
      ~Forget() {
        std::lock_guard guard(self->lock);
        self->responses.erase(path);
      }
    } forget{this, path};
    auto match = bus->subscribe(kPortal, path, "org.freedesktop.portal.Request", "Response",
                                [this, path](sd_bus_message* m) {
                                  Response response;
                                  const bool ok = readResponse(m, response) >= 0;
                                  std::lock_guard guard(lock);
                                  const auto it = responses.find(path);
                                  if (it == responses.end() || it->second.arrived) return;
                                  it->second = ok ? response : Response{};
                                  it->second.arrived = true;
                                  changed.notify_all();
                                });
    bus->call(
        kPortal, kPortalPath, interface, member,
        [&](sd_bus_message* m) {
          int r = fill(m);
          if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
          if (r >= 0) r = appendOption(m, "handle_token", 's', token.c_str());
          if (r >= 0) r = extra(m);
          if (r >= 0) r = sd_bus_message_close_container(m);
          if (r < 0) throw BusError({}, std::string(member) + ": " + std::strerror(-r));
        },
        {}, kCallWait);

    std::unique_lock guard(lock);
    changed.wait_for(guard, wait, [&] { return responses[path].arrived || ending; });
    const Response response = responses[path];
    guard.unlock();
    if (!response.arrived) {
      // Nobody answered: the dialog goes away with its request.
      try {
        bus->call(kPortal, path, "org.freedesktop.portal.Request", "Close");
      } catch (const BusError&) {
      }
      throw StepFailed{platform::kCaptureDeclined, std::string(member) + " was not answered."};
    }
    if (response.code == kCancelled) {
      throw StepFailed{platform::kCaptureDeclined,
                       std::string(member) + " was declined in the desktop's dialog."};
    }
    if (response.code != 0) {
      throw StepFailed{
          platform::kCaptureFailedToStart,
          std::string(member) + " ended with response " + std::to_string(response.code) + "."};
    }
    return response;
  }

  static int none(sd_bus_message*) { return 0; }

  void closeSession(const std::string& path) {
    try {
      bus->call(kPortal, path, "org.freedesktop.portal.Session", "Close");
    } catch (const BusError&) {
    }
  }

  Stream startSession() {
    const std::uint32_t devicesWanted = (kKeyboard | kPointer) & deviceTypes;
    const std::uint32_t cursor = (cursorModes & kCursorEmbedded)   ? kCursorEmbedded
                                 : (cursorModes & kCursorMetadata) ? kCursorMetadata
                                                                   : kCursorHidden;
    // Remote desktop sessions may persist from version 2 on, through SelectDevices. Version 1
    // refuses persist_mode on their sources ("Remote desktop sessions cannot persist"), so
    // none is asked for there.
    const bool persists = remoteDesktopVersion >= 2 && !options.grantFile.empty();
    const std::string grant = persists ? PortalGrant::read(options.grantFile) : std::string();

    const std::string sessionToken = "quillmarch" + std::to_string(++tokens);
    const Response created = request(
        kRemoteDesktop, "CreateSession", none,
        [&](sd_bus_message* m) {
          return appendOption(m, "session_handle_token", 's', sessionToken.c_str());
        },
        kCallWait);
    const std::string path = created.sessionHandle;
    if (path.empty() || !sd_bus_object_path_is_valid(path.c_str())) {
      throw StepFailed{platform::kCaptureFailedToStart, "CreateSession gave no session."};
    }
    try {
      auto match = bus->subscribe(kPortal, path, "org.freedesktop.portal.Session", "Closed",
                                  [this](sd_bus_message*) {
                                    log("The desktop portal closed the remote desktop session.");
                                    lostSession();
                                  });
      const auto sessionArg = [&](sd_bus_message* m) {
        return sd_bus_message_append_basic(m, 'o', path.c_str());
      };
      request(
          kRemoteDesktop, "SelectDevices", sessionArg,
          [&](sd_bus_message* m) {
            int r = appendOption(m, "types", 'u', devicesWanted);
            if (r >= 0 && persists) r = appendOption(m, "persist_mode", 'u', std::uint32_t{2});
            if (r >= 0 && !grant.empty()) r = appendOption(m, "restore_token", 's', grant.c_str());
            return r;
          },
          kCallWait);
      request(
          kScreenCast, "SelectSources", sessionArg,
          [&](sd_bus_message* m) {
            int r = appendOption(m, "types", 'u', kMonitor);
            if (r >= 0) r = appendOption(m, "multiple", 'b', int{0});
            if (r >= 0 && screenCastVersion >= 2) r = appendOption(m, "cursor_mode", 'u', cursor);
            return r;
          },
          kCallWait);
      const Response started = request(
          kRemoteDesktop, "Start",
          [&](sd_bus_message* m) {
            int r = sessionArg(m);
            if (r >= 0) r = sd_bus_message_append_basic(m, 's', "");
            return r;
          },
          none, options.answerWait);
      if (!started.stream || started.stream->width <= 0 || started.stream->height <= 0) {
        throw StepFailed{platform::kCaptureFailedToStart, "Start gave no monitor stream."};
      }
      if (persists && !started.restoreToken.empty()) {
        PortalGrant::write(options.grantFile, started.restoreToken);
      }
      if ((started.devices & kPointer) == 0 || (started.devices & kKeyboard) == 0) {
        log("The desktop's dialog allowed no remote input: the session is view only.");
      }
      std::unique_ptr<Bus::Match> previous;
      {
        std::lock_guard guard(lock);
        session = path;
        stream = started.stream;
        devices = started.devices;
        previous = std::move(closedMatch);
        closedMatch = std::move(match);
      }
      // The clients of a fresh seat bind the new virtual devices only now, so the first
      // events would be lost: a harmless motion and a Shift press go first.
      notify(kPointer, "NotifyPointerMotion",
             [](sd_bus_message* m) { sd_bus_message_append(m, "dd", 0.0, 0.0); });
      notify(kKeyboard, "NotifyKeyboardKeysym",
             [](sd_bus_message* m) { sd_bus_message_append(m, "iu", kShiftKeysym, 1u); });
      notify(kKeyboard, "NotifyKeyboardKeysym",
             [](sd_bus_message* m) { sd_bus_message_append(m, "iu", kShiftKeysym, 0u); });
      std::this_thread::sleep_for(kPrimingWait);
      return *started.stream;
    } catch (const BusError& e) {
      closeSession(path);
      throw StepFailed{platform::kCaptureFailedToStart, e.what()};
    } catch (...) {
      closeSession(path);
      throw;
    }
  }

  // Sends a Notify* input call into the running session and waits for its reply: the portal
  // handles each call on a thread of its own, so calls sent without waiting could overtake
  // each other there (a Shift release after the next key's press leaves that key shifted).
  template <typename Fill>
  void notify(std::uint32_t device, const char* member, Fill fill) {
    std::lock_guard posting(inputLock);
    std::string path;
    {
      std::lock_guard guard(lock);
      if (session.empty() || (devices & device) == 0) return;
      path = session;
    }
    try {
      bus->call(
          kPortal, kPortalPath, kRemoteDesktop, member,
          [&](sd_bus_message* m) {
            sd_bus_message_append(m, "oa{sv}", path.c_str(), 0);
            fill(m);
          },
          {}, kInputWait);
    } catch (const BusError&) {
      // Input into a session that is ending is lost, as it would be on the desktop itself.
    }
  }
};

std::unique_ptr<PortalSession> PortalSession::connect(Options options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  try {
    state->bus = Bus::openSession();
  } catch (const BusError& e) {
    state->log(std::string("Desktop portal: no session bus (") + e.what() + ").");
    return nullptr;
  }
  try {
    // A portal that is not running yet is started by the bus, which may take some seconds on
    // a busy machine; one that is neither running nor startable is not there at all.
    if (!state->bus->owner(kPortal)) {
      bool startable = false;
      state->bus->call(
          "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ListActivatableNames", {},
          [&](sd_bus_message* m) {
            char** names = nullptr;
            if (sd_bus_message_read_strv(m, &names) < 0 || !names) return;
            for (char** name = names; *name; ++name) {
              startable = startable || std::string_view(*name) == kPortal;
              std::free(*name);
            }
            std::free(names);
          },
          state->options.probeWait);
      if (!startable) {
        state->log(std::string("Desktop portal: ") + kPortal + " is not on the session bus.");
        return nullptr;
      }
      state->bus->call(
          "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "StartServiceByName",
          [](sd_bus_message* m) { sd_bus_message_append(m, "su", kPortal, 0u); }, {},
          state->options.startWait);
    }
    state->remoteDesktopVersion = state->property(kRemoteDesktop, "version");
    state->screenCastVersion = state->property(kScreenCast, "version");
    state->deviceTypes = state->property(kRemoteDesktop, "AvailableDeviceTypes");
    state->sourceTypes = state->property(kScreenCast, "AvailableSourceTypes");
    if (state->screenCastVersion >= 2) {
      state->cursorModes = state->property(kScreenCast, "AvailableCursorModes");
    }
    const std::string unique = state->bus->uniqueName();
    if (unique.size() < 2 || unique[0] != ':') throw BusError({}, "no unique name");
    // The request paths spell the sender ":1.42" as "1_42".
    for (const char c : unique.substr(1)) state->sender.push_back(c == '.' ? '_' : c);
  } catch (const BusError& e) {
    state->log(std::string("Desktop portal: no remote desktop with screen casting (") + e.what() +
               ").");
    return nullptr;
  }
  if ((state->sourceTypes & kMonitor) == 0) {
    state->log("Desktop portal: its screen casting offers no monitor.");
    return nullptr;
  }
  state->log("Desktop portal: remote desktop version " +
             std::to_string(state->remoteDesktopVersion) + ", screen cast version " +
             std::to_string(state->screenCastVersion) + ".");
  return std::unique_ptr<PortalSession>(new PortalSession(std::move(state)));
}

PortalSession::PortalSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

PortalSession::~PortalSession() {
  std::string path;
  std::unique_ptr<Bus::Match> match;
  {
    std::lock_guard guard(state_->lock);
    path = state_->session;
    state_->session.clear();
    state_->closed = nullptr;
    state_->ending = true;
    state_->changed.notify_all();
    match = std::move(state_->closedMatch);
  }
  match.reset();
  if (!path.empty()) state_->closeSession(path);
}

PortalSession::Stream PortalSession::start() {
  std::lock_guard starting(state_->startLock);
  {
    std::lock_guard guard(state_->lock);
    if (state_->stream) return *state_->stream;
  }
  try {
    return state_->startSession();
  } catch (const BusError& e) {
    state_->log(std::string("Desktop portal: ") + e.what());
    throw platform::CaptureError(
        platform::kCaptureFailedToStart,
        std::string("The desktop portal could not start screen sharing: ") + e.what());
  } catch (const StepFailed& failed) {
    state_->log("Desktop portal: " + failed.why);
    throw platform::CaptureError(
        failed.code, failed.code == platform::kCaptureDeclined
                         ? "Screen sharing was declined in the desktop's dialog."
                         : "The desktop portal could not start screen sharing: " + failed.why);
  }
}

std::optional<PortalSession::Stream> PortalSession::running() const {
  std::lock_guard guard(state_->lock);
  return state_->stream;
}

int PortalSession::openPipeWireRemote() {
  std::string path;
  {
    std::lock_guard guard(state_->lock);
    path = state_->session;
  }
  if (path.empty()) {
    throw platform::CaptureError(platform::kCaptureFailedToStart,
                                 "The desktop portal's session has ended.");
  }
  int own = -1;
  try {
    state_->bus->call(
        kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        [&](sd_bus_message* m) { sd_bus_message_append(m, "oa{sv}", path.c_str(), 0); },
        [&](sd_bus_message* m) {
          int fd = -1;
          // The reply owns its fd: keep a copy of our own.
          if (sd_bus_message_read_basic(m, 'h', &fd) >= 0 && fd >= 0) {
            own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
          }
        },
        kCallWait);
  } catch (const BusError& e) {
    state_->log(std::string("Desktop portal: ") + e.what());
  }
  if (own < 0) {
    throw platform::CaptureError(platform::kCaptureFailedToStart,
                                 "The desktop portal gave no PipeWire connection.");
  }
  return own;
}

void PortalSession::onClosed(std::function<void()> closed) {
  std::lock_guard guard(state_->lock);
  state_->closed = std::move(closed);
}

void PortalSession::pointerMotion(double x, double y) {
  std::uint32_t node;
  {
    std::lock_guard guard(state_->lock);
    if (!state_->stream) return;
    node = state_->stream->node;
  }
  state_->notify(kPointer, "NotifyPointerMotionAbsolute",
                 [&](sd_bus_message* m) { sd_bus_message_append(m, "udd", node, x, y); });
}

void PortalSession::pointerButton(int button, bool pressed) {
  state_->notify(kPointer, "NotifyPointerButton", [&](sd_bus_message* m) {
    sd_bus_message_append(m, "iu", button, pressed ? 1u : 0u);
  });
}

void PortalSession::pointerAxisDiscrete(int axis, int steps) {
  state_->notify(kPointer, "NotifyPointerAxisDiscrete", [&](sd_bus_message* m) {
    sd_bus_message_append(m, "ui", static_cast<std::uint32_t>(axis), steps);
  });
}

void PortalSession::keyboardKeysym(std::uint32_t keysym, bool pressed) {
  state_->notify(kKeyboard, "NotifyKeyboardKeysym", [&](sd_bus_message* m) {
    sd_bus_message_append(m, "iu", static_cast<std::int32_t>(keysym), pressed ? 1u : 0u);
  });
}

}  // namespace wayland
