#include "rfb/RfbServer.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <zlib.h>

#include "base/Async.hpp"
#include "base/Bytes.hpp"
#include "base/Errors.hpp"
#include "base/Text.hpp"
#include "rfb/RfbProtocol.hpp"

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPrefix = "RFB 003.";
constexpr std::size_t kMaxClipboard = 1048576;
// Clipboard text is read this much at a time, so what a session holds follows what arrived.
constexpr std::size_t kClipboardChunk = 16384;
constexpr std::size_t kMaxRejectReason = 512;
// An extended clipboard message: compressed text may come out a little larger than the text.
constexpr std::size_t kMaxExtendedClipboard = kMaxClipboard + 65536;
// What one provide message may inflate to: the text, its size field and its terminating NUL.
constexpr std::size_t kMaxInflated = kMaxClipboard + 5;
// Replies the read task may queue before it waits for the send task to write them. A viewer
// that sends fences faster than it reads what we write is held up, not buffered for.
constexpr std::size_t kMaxReplies = 32;
// The fence flags we understand and keep in an answer; any other bit is left out of it.
constexpr std::uint32_t kFenceKnown =
    rfb::kFenceBlockBefore | rfb::kFenceBlockAfter | rfb::kFenceSyncNext;
constexpr const char* kClipboardTooLarge = "Clipboard text too large.";
constexpr const char* kClipboardUnreadable =
    "The viewer sent clipboard text that couldn't be read.";

// Our extended clipboard capabilities: text only, and only as the viewer's provide (up to the
// Latin-1 limit, unasked). No request, peek or notify: the person's clipboard is never offered.
std::vector<std::uint8_t> clipboardCaps() {
  std::vector<std::uint8_t> message = {rfb::kServerCutText, 0, 0, 0};
  bytes::putBe32(message, static_cast<std::uint32_t>(-8));  // the flags and one size follow
  bytes::putBe32(message, rfb::kClipboardCaps | rfb::kClipboardProvide | rfb::kClipboardText);
  bytes::putBe32(message, kMaxClipboard);
  return message;
}

// One provide message's zlib stream, inflated piece by piece into a bounded buffer.
class ClipboardInflater {
 public:
  ClipboardInflater() { ok_ = inflateInit(&stream_) == Z_OK; }
  ~ClipboardInflater() {
    if (ok_) inflateEnd(&stream_);
  }
  ClipboardInflater(const ClipboardInflater&) = delete;
  ClipboardInflater& operator=(const ClipboardInflater&) = delete;

  // Inflates one piece; throws RfbError for data that is not zlib or inflates past the limit.
  void feed(std::span<const std::uint8_t> piece) {
    if (!ok_) throw RfbError(kClipboardUnreadable);
    stream_.next_in = const_cast<Bytef*>(piece.data());
    stream_.avail_in = static_cast<uInt>(piece.size());
    while (stream_.avail_in > 0 && !ended_) {
      std::uint8_t area[16384];
      stream_.next_out = area;
      stream_.avail_out = sizeof area;
      const int result = inflate(&stream_, Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        throw RfbError(kClipboardUnreadable);
      }
      const std::size_t produced = sizeof area - stream_.avail_out;
      if (out_.size() + produced > kMaxInflated) throw RfbError(kClipboardTooLarge);
      out_.insert(out_.end(), area, area + produced);
      ended_ = result == Z_STREAM_END;
      if (result == Z_BUF_ERROR && produced == 0) break;
    }
  }

  // The text format's bytes (the first format in the data): its size, then that many bytes,
  // up to its NUL, with CR LF made LF. Throws RfbError unless it is whole and UTF-8.
  std::string text() const {
    if (out_.size() < 4) throw RfbError(kClipboardUnreadable);
    const std::size_t size = bytes::be32(out_, 0);
    if (size > out_.size() - 4) throw RfbError(kClipboardUnreadable);
    std::string raw(out_.begin() + 4, out_.begin() + 4 + static_cast<std::ptrdiff_t>(size));
    raw = raw.substr(0, raw.find('\0'));
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
      text.push_back(raw[i]);
    }
    if (!text::validUtf8(text)) throw RfbError(kClipboardUnreadable);
    return text;
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
  bool ended_ = false;
  std::vector<std::uint8_t> out_;
};

std::vector<std::uint8_t> fenceMessage(std::uint32_t flags, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> message = {rfb::kServerFence, 0, 0, 0};
  bytes::putBe32(message, flags);
  message.push_back(static_cast<std::uint8_t>(payload.size()));
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

bool speaksRfb3(std::span<const std::uint8_t> version) {
  return std::equal(kPrefix.begin(), kPrefix.end(), version.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The minor version: the three characters after "RFB 003." read as a base-10 integer with an
// optional sign. Anything else (letters, spaces, bytes that are not ASCII) does not parse.
std::optional<int> minorVersion(std::span<const std::uint8_t> version) {
  std::size_t at = kPrefix.size();
  const std::size_t end = at + 3;
  bool negative = false;
  if (version[at] == '+' || version[at] == '-') negative = version[at++] == '-';
  if (at == end) return std::nullopt;
  int value = 0;
  for (; at < end; ++at) {
    if (version[at] < '0' || version[at] > '9') return std::nullopt;
    value = value * 10 + (version[at] - '0');
  }
  return negative ? -value : value;
}

// Appends Latin-1 bytes to UTF-8 text: each byte is the code point of the same value.
void appendLatin1(std::string& out, std::span<const std::uint8_t> text) {
  for (std::uint8_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

}  // namespace

RfbServer::RfbServer(ByteChannel& channel, ScreenSource& screen, InputSink& input,
                     std::string desktopName, Timing timing)
    : channel_(channel),
      screen_(screen),
      input_(input),
      name_(std::move(desktopName)),
      timing_(timing),
      builder_(screen) {}

asio::awaitable<void> RfbServer::writeChunked(ByteChannel& channel,
                                              std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), maxWrite);
    co_await channel.write(bytes.first(n));
    bytes = bytes.subspan(n);
  }
}

asio::awaitable<void> RfbServer::write(std::span<const std::uint8_t> bytes) {
  co_await writeChunked(channel_, bytes);
}

asio::awaitable<void> RfbServer::handshake() {
  co_await write(bytes::of(rfb::kVersion));
  const auto version = co_await channel_.read(12);
  if (!speaksRfb3(version)) throw RfbError("The viewer doesn't speak VNC.");
  const std::optional<int> minor = minorVersion(version);

  if (!minor || *minor < 7) {
    // RFB 3.3: the server decides, and None needs no SecurityResult.
    std::vector<std::uint8_t> none;
    bytes::putBe32(none, rfb::kSecurityNone);
    co_await write(none);
  } else {
    const std::uint8_t offer[] = {1, rfb::kSecurityNone};  // a list of one type
    co_await write(offer);
    const auto choice = co_await channel_.read(1);
    if (choice[0] != rfb::kSecurityNone) {
      throw RfbError("The viewer asked for a security type the agent doesn't offer.");
    }
    // 3.7 sends no SecurityResult for None; 3.8 and later minors do.
    if (*minor >= 8) {
      std::vector<std::uint8_t> ok;
      bytes::putBe32(ok, rfb::kSecurityResultOk);
      co_await write(ok);
    }
  }

  co_await channel_.read(1);  // ClientInit: the shared flag does not matter to us

  const FrameSize size = screen_.size();
  {
    std::lock_guard guard(lock_);
    announced_ = size;
  }
  builder_.announce(size);

  std::vector<std::uint8_t> init;
  init.reserve(24 + name_.size());
  bytes::putBe16(init, static_cast<std::uint32_t>(size.width));
  bytes::putBe16(init, static_cast<std::uint32_t>(size.height));
  const auto format = PixelFormat{}.bytes();
  init.insert(init.end(), format.begin(), format.end());
  bytes::putBe32(init, name_.size());
  init.insert(init.end(), name_.begin(), name_.end());
  co_await write(init);
}

asio::awaitable<void> RfbServer::run() {
  co_await handshake();
  written_.emplace(co_await asio::this_coro::executor);
  serving_ = true;
  try {
    co_await async::firstOf(closingWhenDone(readLoop()), closingWhenDone(sendLoop()));
  } catch (const ChannelClosed&) {
    // The viewer went away: the normal end of a session.
  } catch (...) {
    channel_.close();
    if (!isCancellation(std::current_exception())) throw;
  }
  channel_.close();
}

// Whichever of the two tasks ends first closes the channel at once, so that the other, which
// may be blocked on it, ends too.
asio::awaitable<void> RfbServer::closingWhenDone(asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    channel_.close();
    throw;
  }
  channel_.close();
}

// One message after another, each read whole by its handler before the next type byte.
asio::awaitable<void> RfbServer::readLoop() {
  for (;;) {
    if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
    const auto type = co_await channel_.read(1);
    switch (type[0]) {
      case rfb::kSetPixelFormat:
        co_await onSetPixelFormat();
        break;
      case rfb::kSetEncodings:
        co_await onSetEncodings();
        break;
      case rfb::kFramebufferUpdateRequest:
        co_await onFramebufferUpdateRequest();
        break;
      case rfb::kKeyEvent:
        co_await onKeyEvent();
        break;
      case rfb::kPointerEvent:
        co_await onPointerEvent();
        break;
      case rfb::kClientCutText:
        co_await onClientCutText();
        break;
      case rfb::kEnableContinuousUpdates:
        // Only a viewer that listed the extension may use its message; to any other it is an
        // unknown message, as before.
        if (!continuousListed_) throw unknownMessage(type[0]);
        co_await onEnableContinuousUpdates();
        break;
      case rfb::kClientFence:
        if (!fenceListed_) throw unknownMessage(type[0]);
        co_await onClientFence();
        break;
      default:
        throw unknownMessage(type[0]);
    }
  }
}

RfbError RfbServer::unknownMessage(std::uint8_t type) {
  return RfbError("The viewer sent an unknown message (" + std::to_string(type) + ").");
}

// 3 padding bytes, then the 16 bytes of the format.
asio::awaitable<void> RfbServer::onSetPixelFormat() {
  const auto body = co_await channel_.read(19);
  const PixelFormat format = PixelFormat::parse(std::span(body).subspan(3));
  if (!format.supported()) {
    throw RfbError("The viewer asked for a pixel format the agent can't send.");
  }
  {
    std::lock_guard guard(lock_);
    settings_.format = format;
    requestFull_ = true;
    ++formatChanges_;
  }
  if (idle_) idle_->cancel();  // a pending request is now owed a full frame
}

// 1 padding byte and the count, then that many signed 32-bit encodings. Only whether zlib
// and DesktopSize are among them matters; the order and every other encoding are ignored.
asio::awaitable<void> RfbServer::onSetEncodings() {
  const auto head = co_await channel_.read(3);
  const std::size_t count = bytes::be16(head, 1);
  const auto list = co_await channel_.read(count * 4);
  ViewerSettings listed;
  bool extendedClipboard = false;
  bool preferenceSeen = false;
  for (std::size_t i = 0; i < count; ++i) {
    const auto encoding = static_cast<std::int32_t>(bytes::be32(list, i * 4));
    switch (encoding) {
      case rfb::kZlib:
        listed.zlib = true;
        break;
      case rfb::kTight:
        listed.tight = true;
        break;
      case rfb::kCopyRect:
        listed.copyRect = true;
        break;
      case rfb::kDesktopSize:
        listed.desktopSize = true;
        break;
      case rfb::kCursor:
        listed.cursor = true;
        break;
      case rfb::kPointerPos:
        listed.pointerPos = true;
        break;
      case rfb::kLastRect:
        listed.lastRect = true;
        break;
      case rfb::kContinuousUpdates:
        listed.continuousUpdates = true;
        break;
      case rfb::kFence:
        listed.fence = true;
        break;
      case rfb::kExtendedClipboard:
        extendedClipboard = true;
        break;
      default:
        // The first of each level range counts, as viewers list only one.
        if (encoding >= rfb::kQualityLevel0 && encoding <= rfb::kQualityLevel9) {
          if (!listed.quality) listed.quality = encoding - rfb::kQualityLevel0;
        } else if (encoding >= rfb::kCompressLevel0 && encoding <= rfb::kCompressLevel9) {
          if (!listed.compressLevel) listed.compressLevel = encoding - rfb::kCompressLevel0;
        }
        break;
    }
    if (!preferenceSeen &&
        (encoding == rfb::kRaw || encoding == rfb::kZlib || encoding == rfb::kTight)) {
      listed.preferred = encoding;
      preferenceSeen = true;
    }
  }
  // The capabilities go out once, the first time the viewer says it speaks the extension;
  // from then on its clipboard may come as UTF-8.
  const bool capsDue = extendedClipboard && !extendedClipboard_;
  extendedClipboard_ = extendedClipboard_ || extendedClipboard;
  // The other two extensions are confirmed the same way, once: continuous updates by an
  // EndOfContinuousUpdates, fences by a fence request of ours (with no flags, it asks nothing
  // of the viewer but to answer).
  const bool continuousDue = listed.continuousUpdates && !continuousListed_;
  continuousListed_ = continuousListed_ || listed.continuousUpdates;
  const bool fenceDue = listed.fence && !fenceListed_;
  fenceListed_ = fenceListed_ || listed.fence;
  {
    std::lock_guard guard(lock_);
    listed.format = settings_.format;
    settings_ = listed;
    // At most three replies per session come this way, so they need no room in the queue.
    if (capsDue) replies_.push_back(clipboardCaps());
    if (continuousDue) replies_.push_back({rfb::kEndOfContinuousUpdates});
    if (fenceDue) replies_.push_back(fenceMessage(rfb::kFenceRequest, {}));
    repliesQueued_ += static_cast<std::uint64_t>(capsDue) + continuousDue + fenceDue;
  }
  if ((capsDue || continuousDue || fenceDue) && idle_) idle_->cancel();
}

// The enable flag and an area. Enabled, updates of the area are pushed without requests;
// disabled, they stop, and the viewer is told so, in order with the updates before.
asio::awaitable<void> RfbServer::onEnableContinuousUpdates() {
  const auto body = co_await channel_.read(9);
  const FrameArea asked{bytes::be16(body, 1), bytes::be16(body, 3), bytes::be16(body, 5),
                        bytes::be16(body, 7)};
  if (body[0] != 0) {
    {
      std::lock_guard guard(lock_);
      continuous_ = asked.clip(announced_);
    }
    if (idle_) idle_->cancel();
    co_return;
  }
  {
    std::lock_guard guard(lock_);
    continuous_.reset();
  }
  std::vector<std::uint8_t> end = {rfb::kEndOfContinuousUpdates};
  co_await queueReply(end);
}

// 3 padding bytes, the flags, the payload's length and the payload. A request is answered with
// the same payload and the flags we understand, in order with the updates: everything before
// it has been read and taken into the settings, and every update written after the answer is
// built from them. BlockAfter and SyncNext also hold the next message back until the answer is
// written, so it cannot reach an update the answer precedes. An answer to our own request
// needs nothing.
asio::awaitable<void> RfbServer::onClientFence() {
  const auto head = co_await channel_.read(8);
  const std::uint32_t flags = bytes::be32(head, 3);
  const std::size_t length = head[7];
  if (length > rfb::kMaxFencePayload) throw RfbError("The viewer sent a fence that is too long.");
  const auto payload = co_await channel_.read(length);
  if (!(flags & rfb::kFenceRequest)) co_return;
  auto answer = fenceMessage(flags & kFenceKnown, payload);
  const std::uint64_t number = co_await queueReply(answer);
  if (flags & (rfb::kFenceBlockAfter | rfb::kFenceSyncNext)) co_await awaitWritten(number);
}

asio::awaitable<std::uint64_t> RfbServer::queueReply(std::vector<std::uint8_t>& message) {
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (replies_.size() < kMaxReplies) {
        replies_.push_back(std::move(message));
        const std::uint64_t number = ++repliesQueued_;
        if (idle_) idle_->cancel();
        co_return number;
      }
    }
    co_await written_->wait();
  }
}

asio::awaitable<void> RfbServer::awaitWritten(std::uint64_t number) {
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (repliesWritten_ >= number) co_return;
    }
    co_await written_->wait();
  }
}

asio::awaitable<void> RfbServer::writeReplies() {
  std::vector<std::uint8_t> out;
  std::uint64_t count = 0;
  {
    std::lock_guard guard(lock_);
    for (const auto& reply : replies_) out.insert(out.end(), reply.begin(), reply.end());
    count = replies_.size();
    replies_.clear();
  }
  if (count == 0) co_return;
  co_await write(out);
  {
    std::lock_guard guard(lock_);
    repliesWritten_ += count;
  }
  written_->notify();
}

// The incremental flag and a rectangle, which is ignored: every update covers the whole
// screen.
asio::awaitable<void> RfbServer::onFramebufferUpdateRequest() {
  const auto body = co_await channel_.read(9);
  {
    std::lock_guard guard(lock_);
    requested_ = true;
    if (body[0] == 0) requestFull_ = true;
  }
  if (idle_) idle_->cancel();
}

// The down flag, 2 padding bytes and the keysym.
asio::awaitable<void> RfbServer::onKeyEvent() {
  const auto body = co_await channel_.read(7);
  input_.key(bytes::be32(body, 3), body[0] != 0);
}

// The button mask and the position, kept inside the framebuffer the viewer was told about.
asio::awaitable<void> RfbServer::onPointerEvent() {
  const auto body = co_await channel_.read(5);
  FrameSize limit;
  {
    std::lock_guard guard(lock_);
    limit = announced_;
  }
  const int x = std::min<int>(bytes::be16(body, 1), std::max(limit.width - 1, 0));
  const int y = std::min<int>(bytes::be16(body, 3), std::max(limit.height - 1, 0));
  {
    std::lock_guard guard(lock_);
    viewerPointer_ = FramePoint{x, y};
  }
  input_.pointer(x, y, body[0]);
}

// 3 padding bytes and the length, then the Latin-1 text. The length is bounded before
// anything is read, and the text is read in chunks into a buffer that grows only with what
// has arrived: a viewer that announces a megabyte and sends nothing holds no more than one
// chunk's read.
asio::awaitable<void> RfbServer::onClientCutText() {
  const auto head = co_await channel_.read(7);
  const auto length = static_cast<std::int32_t>(bytes::be32(head, 3));
  if (length < 0 && extendedClipboard_) {
    co_await onExtendedClipboard(static_cast<std::size_t>(-static_cast<std::int64_t>(length)));
    co_return;
  }
  if (length < 0 || static_cast<std::size_t>(length) > kMaxClipboard) {
    throw RfbError(kClipboardTooLarge);
  }
  std::string text;
  for (auto left = static_cast<std::size_t>(length); left > 0;) {
    const auto chunk = co_await channel_.read(std::min(left, kClipboardChunk));
    appendLatin1(text, chunk);
    left -= chunk.size();
  }
  input_.clipboard(text);
}

// The flags, then what the action carries. Only the viewer's text, provided, is taken; its
// capabilities, its notices and its requests or peeks for ours are read past: ours is never
// sent. The compressed data is read and inflated piece by piece, within both bounds.
asio::awaitable<void> RfbServer::onExtendedClipboard(std::size_t length) {
  if (length < 4 || length > kMaxExtendedClipboard) throw RfbError(kClipboardTooLarge);
  const auto flagBytes = co_await channel_.read(4);
  const std::uint32_t flags = bytes::be32(flagBytes, 0);
  std::size_t left = length - 4;
  // Capabilities carry the action bits too (as the actions the viewer supports): they are
  // told apart by their own bit.
  const bool provided = (flags & rfb::kClipboardProvide) && !(flags & rfb::kClipboardCaps);
  if (!provided || !(flags & rfb::kClipboardText)) {
    co_await skip(left);
    co_return;
  }
  ClipboardInflater inflater;
  while (left > 0) {
    const auto chunk = co_await channel_.read(std::min(left, kClipboardChunk));
    inflater.feed(chunk);
    left -= chunk.size();
  }
  input_.clipboard(inflater.text());
}

asio::awaitable<void> RfbServer::skip(std::size_t length) {
  while (length > 0) {
    const auto chunk = co_await channel_.read(std::min(length, kClipboardChunk));
    length -= chunk.size();
  }
}

asio::awaitable<void> RfbServer::sendLoop() {
  using Clock = std::chrono::steady_clock;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // A source that tells of new frames lets an idle session sleep until one comes or the viewer
  // asks, instead of waking every round. The timer is shared so that a wake posted by the
  // capture thread after this task has ended finds nothing to cancel.
  const auto idle = std::make_shared<asio::steady_timer>(executor);
  const std::weak_ptr<asio::steady_timer> idleWeak = idle;
  const std::function<void()> wake = [executor, idleWeak] {
    asio::post(executor, [idleWeak] {
      if (auto t = idleWeak.lock()) t->cancel();
    });
  };
  const bool watched = screen_.watchFrames(wake);
  struct Unwatch {
    ScreenSource& screen;
    RfbServer& server;
    bool watched;
    ~Unwatch() {
      server.idle_ = nullptr;
      const std::function<void()> none;
      if (watched) screen.watchFrames(none);
    }
  } unwatch{screen_, *this, watched};
  idle_ = idle.get();
  std::optional<Clock::time_point> lastEnd;
  LinkPacer::Config link = timing_.link;
  link.spacing = timing_.spacing;
  LinkPacer pacer(link);
  bool woken = watched;  // by a request or a frame: look at once instead of after a round
  bool rested = false;   // the builder was told to rest since the last update
  for (;;) {
    if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (!woken) {
      timer.expires_after(timing_.round);
      co_await timer.async_wait(asio::use_awaitable);
    }
    woken = false;
    co_await writeReplies();
    // While nothing is asked for, or nothing new is there to answer an incremental request
    // with, a round reads the request and the frame number and nothing else.
    bool pending, incremental, pushing;
    {
      std::lock_guard guard(lock_);
      pushing = continuous_ && !continuous_->empty();
      pending = requested_ || pushing;
      incremental = !requestFull_;
    }
    if (!pending || (incremental && builder_.upToDate())) {
      if (watched) {
        // The read task's wakes run on this executor, and the capture's are posted to it
        // after the frame number has moved on: none is lost, as one that runs while this task
        // waits for a round is seen by the look that follows.
        boost::system::error_code ended;
        idle->expires_after(rested ? std::chrono::milliseconds(std::chrono::hours(24))
                                   : timing_.rest);
        co_await idle->async_wait(asio::redirect_error(asio::use_awaitable, ended));
        if (!ended && !rested) {
          // Quiet for a while: the builder lets go of its copy of the frame while the source
          // still holds the same one. A wake that came meanwhile is seen by the look below.
          builder_.rest();
          rested = true;
        }
        woken = true;
      }
      continue;
    }
    // Pushed updates have no request to hold them back: the link's backlog does. While it is
    // above the ceiling nothing new starts; as it grows, quality and then rate give way.
    std::chrono::milliseconds spacing = timing_.spacing;
    if (pushing) {
      const std::size_t queued = channel_.queued();
      pacer.observe(Clock::now(), queued);
      if (!pacer.mayStart(queued)) {
        timer.expires_after(timing_.round);
        co_await timer.async_wait(asio::use_awaitable);
        woken = true;
        continue;
      }
      spacing = pacer.spacing();
    }
    if (lastEnd && Clock::now() - *lastEnd < spacing) {
      timer.expires_at(*lastEnd + spacing);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // The settings and the full flag are taken after the pacing wait, so a SetPixelFormat
    // that arrived during it is honoured by this update.
    ViewerSettings settings;
    bool full;
    std::uint64_t formatChanges;
    std::optional<FramePoint> viewerPointer;
    {
      std::lock_guard guard(lock_);
      settings = settings_;
      full = requestFull_;
      formatChanges = formatChanges_;
      // Continuous updates may have been turned off during the wait: then only a request
      // earns an update.
      pushing = continuous_ && !continuous_->empty();
      viewerPointer = viewerPointer_;
      if (!requested_ && !pushing) continue;
    }
    if (pushing) settings.quality = pacer.quality(settings.quality);
    if (viewerPointer) builder_.viewerMovedPointer(*viewerPointer);
    const auto message = builder_.build(settings, full);
    rested = false;  // the builder holds its own copy again
    bytesSent_.store(builder_.bytesSent(), std::memory_order_relaxed);
    {
      std::lock_guard guard(lock_);
      announced_ = builder_.size();
      if (!message) continue;  // the request stays pending for the next round
      requested_ = false;
      // A pixel format that changed while this update was built still owes the viewer a full
      // frame in the new format.
      if (formatChanges == formatChanges_) requestFull_ = false;
    }
    co_await write(*message);
    lastEnd = Clock::now();
    framesSent_.fetch_add(1, std::memory_order_relaxed);
  }
}

asio::awaitable<void> RfbServer::reject(ByteChannel& channel, std::string reason,
                                        std::chrono::steady_clock::duration watchdog) {
  auto exchange = [&]() -> asio::awaitable<void> {
    try {
      co_await writeChunked(channel, bytes::of(rfb::kVersion));
      const auto version = co_await channel.read(12);
      if (!speaksRfb3(version)) co_return;
      const std::size_t length = std::min(reason.size(), kMaxRejectReason);
      const std::optional<int> minor = minorVersion(version);
      std::vector<std::uint8_t> message;
      if (minor && *minor > 6) {
        message.push_back(0);  // an empty list of security types; the reason follows
      } else {
        bytes::putBe32(message, rfb::kSecurityInvalid);
      }
      bytes::putBe32(message, length);
      message.insert(message.end(), reason.begin(), reason.begin() + length);
      co_await writeChunked(channel, message);
    } catch (...) {
      // The viewer is being turned away; a failure to tell it changes nothing.
    }
  };
  auto watch = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(watchdog);
    co_await timer.async_wait(asio::use_awaitable);
    channel.close();
  };
  try {
    co_await async::firstOf(exchange(), watch());
  } catch (...) {
  }
  channel.close();
}
