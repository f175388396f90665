/*
 * Offers one text as Mutter's clipboard and writes it out when something pastes. Setting a text
 * stores it and announces its types; the text itself travels only when a SelectionTransfer signal
 * asks for it. That signal starts a SelectionWrite call, whose reply carries a pipe, and
 * SelectionWriteDone closes the exchange under the same serial. The callbacks share the state, so
 * it can outlive the Clipboard while a reply is pending.
 */
#include "platform/linux/wayland/MutterClipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

namespace wayland::mutter {
namespace {

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteSession = "org.gnome.Mutter.RemoteDesktop.Session";
// A paste that does not take the text within this long gets what it took by then.
constexpr auto kWriteBound = std::chrono::seconds(2);

// Writes `text` into the pipe `fd` (a copy of the one in the reply), bounded in time.
bool writeAll(int fd, const std::string& text) {
  // The reply owns `fd` and closes it when freed, so only the copy is closed here. The reader sees
  // the end of the text once both are closed.
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  fcntl(own, F_SETFL, fcntl(own, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + kWriteBound;
  std::size_t done = 0;
  bool ok = true;
  // If a pipe takes 65,536 of 100,000 bytes, the next write fails with EAGAIN and poll() waits for
  // room within the time left. Another error or a passed deadline ends the loop with false; an
  // empty text succeeds without a write. The bus thread holds the connection's lock meanwhile, so
  // the bound limits everyone's wait.
  while (ok && done < text.size()) {
    const ssize_t n = ::write(own, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{own, POLLOUT, 0};
    ok = n < 0 && errno == EAGAIN && left.count() > 0 &&
         ::poll(&p, 1, static_cast<int>(left.count())) > 0 && (p.revents & POLLOUT);
  }
  ::close(own);
  return ok;
}

}  // namespace

struct Clipboard::State {
  Bus* bus;  // the transfers run on its thread, so it lives while they do
  std::string session;
  platform::LogLine log;
  // Guards `text`, which set() replaces while the bus thread may be reading it.
  std::mutex lock;
  std::string text;

  void say(const std::string& line) const {
    if (log) log(line);
  }

  // Runs on the bus thread: asks for Mutter's pipe, fills it, says it is done.
  void transfer(const std::shared_ptr<State>& self, std::uint32_t serial) {
    auto failed = [self](const std::string& error) {
      self->say("Mutter clipboard: a paste failed: " + error);
    };
    // The argument callback runs before send() returns and may capture by reference; the reply
    // comes later, so its callbacks hold copies.
    bus->send(
        kRemoteDesktop, session, kRemoteSession, "SelectionWrite",
        [&](sd_bus_message* m) { sd_bus_message_append(m, "u", serial); }, failed,
        [self, serial, failed](sd_bus_message* m) {
          int fd = -1;
          std::string contents;
          {
            std::lock_guard guard(self->lock);
            contents = self->text;
          }
          const bool ok = sd_bus_message_read(m, "h", &fd) >= 0 && writeAll(fd, contents);
          // Sent after a failed write too, with false, so that Mutter learns how the transfer
          // ended.
          self->bus->send(
              kRemoteDesktop, self->session, kRemoteSession, "SelectionWriteDone",
              [&](sd_bus_message* done) {
                sd_bus_message_append(done, "ub", serial, static_cast<int>(ok));
              },
              failed);
        });
  }
};

Clipboard::Clipboard(std::shared_ptr<Bus> bus, const std::string& sender, std::string session,
                     platform::LogLine log)
    : state_(std::make_shared<State>()) {
  // The fields are filled before subscribing, because a signal may arrive on the bus thread at
  // once. EnableClipboard comes last, when the handler is already in place; if it fails, the
  // constructor throws.
  state_->bus = bus.get();
  state_->session = std::move(session);
  state_->log = std::move(log);
  transfers_ = bus->subscribe(sender, state_->session, kRemoteSession, "SelectionTransfer",
                              [state = state_](sd_bus_message* m) {
                                const char* mime = nullptr;
                                std::uint32_t serial = 0;
                                if (sd_bus_message_read(m, "su", &mime, &serial) < 0) return;
                                // Every text type gets the same UTF-8 text.
                                state->transfer(state, serial);
                              });
  bus->call(kRemoteDesktop, state_->session, kRemoteSession, "EnableClipboard",
            [](sd_bus_message* m) { sd_bus_message_append(m, "a{sv}", 0); });
}

Clipboard::~Clipboard() = default;

void Clipboard::set(std::string text) {
  {
    // Stored before the offer goes out, so a paste prompted by the offer finds the new text.
    std::lock_guard guard(state_->lock);
    state_->text = std::move(text);
  }
  const auto state = state_;
  state_->bus->send(
      kRemoteDesktop, state_->session, kRemoteSession, "SetSelection",
      [](sd_bus_message* m) {
        // Builds a dictionary with the single entry mime-types, a string array inside a variant.
        // The 3 must match the number of strings after it, and the containers close from the
        // inside out.
        sd_bus_message_open_container(m, 'a', "{sv}");
        sd_bus_message_open_container(m, 'e', "sv");
        sd_bus_message_append(m, "s", "mime-types");
        sd_bus_message_open_container(m, 'v', "as");
        sd_bus_message_append(m, "as", 3, "text/plain;charset=utf-8", "UTF8_STRING", "text/plain");
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
      },
      [state](const std::string& error) {
        state->say("Mutter clipboard: the text can't be offered: " + error);
      });
}

}  // namespace wayland::mutter
