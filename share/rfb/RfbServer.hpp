#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/Notifier.hpp"
#include "rfb/ByteChannel.hpp"
#include "rfb/InputSink.hpp"
#include "rfb/LinkPacer.hpp"
#include "rfb/PixelFormat.hpp"
#include "rfb/RfbError.hpp"
#include "rfb/ScreenSource.hpp"
#include "rfb/UpdateBuilder.hpp"

// Pacing of a server's send task: how often a pending request is looked at, and the least
// time between the end of one update and the start of the next. Pushed updates (a viewer that
// enabled continuous updates) follow the link with `link`; its own spacing is taken from here.
struct RfbServerTiming {
  std::chrono::milliseconds round{40};
  std::chrono::milliseconds spacing{66};
  // How long the screen stays unchanged before the session lets go of what it can get back.
  std::chrono::milliseconds rest{1000};
  LinkPacer::Config link{};
};

// Serves one viewer with RFB 3.8 (server side, security type None) over a ByteChannel: the
// handshake, every client message, and framebuffer updates paced by the viewer's requests, or
// pushed while the viewer has continuous updates on, paced then by the link's backlog. Fences
// are answered in order with the updates.
// Construct, `run` once, discard. The caller owns the channel, screen and input, which must
// outlive `run`. All of `run` executes on the executor of the task that awaits it, which must
// run one handler at a time (one thread, or a strand): the send task's idle wait relies on
// wakes not running beside it. The read and send tasks share only the viewer's settings, under
// `lock_`.
class RfbServer {
 public:
  static constexpr int tile = UpdateBuilder::tile;
  static constexpr std::size_t maxWrite = 262144;  // the largest single channel write

  using Timing = RfbServerTiming;

  RfbServer(ByteChannel& channel, ScreenSource& screen, InputSink& input, std::string desktopName,
            Timing timing = {});

  // Handshake, then serve until the session ends. Returns normally when the channel closed or
  // the awaiting task was cancelled; throws RfbError for a protocol failure. During the
  // handshake ChannelClosed and transport errors pass through, and the channel stays open for
  // the caller; once serving has started the channel is always closed on the way out.
  boost::asio::awaitable<void> run();

  // Tells a viewer in the RFB way why it cannot be served, then closes the channel. Never
  // fails. A viewer that stops answering is cut off after `watchdog`.
  static boost::asio::awaitable<void> reject(
      ByteChannel& channel, std::string reason,
      std::chrono::steady_clock::duration watchdog = std::chrono::seconds(5));

  // Framebuffer updates written so far, and pixel payload bytes put into rectangles. Safe to
  // read from any thread.
  std::uint64_t framesSent() const { return framesSent_.load(std::memory_order_relaxed); }
  // Whether the handshake is over and the session is being served.
  bool serving() const { return serving_.load(std::memory_order_relaxed); }
  std::uint64_t bytesSent() const { return bytesSent_.load(std::memory_order_relaxed); }

 private:
  boost::asio::awaitable<void> handshake();
  // The read task: reads each message's type and hands it to its handler, which reads the
  // rest of the message.
  boost::asio::awaitable<void> readLoop();
  static RfbError unknownMessage(std::uint8_t type);
  boost::asio::awaitable<void> onSetPixelFormat();
  boost::asio::awaitable<void> onSetEncodings();
  boost::asio::awaitable<void> onFramebufferUpdateRequest();
  boost::asio::awaitable<void> onKeyEvent();
  boost::asio::awaitable<void> onPointerEvent();
  boost::asio::awaitable<void> onClientCutText();
  boost::asio::awaitable<void> onExtendedClipboard(std::size_t length);
  boost::asio::awaitable<void> onEnableContinuousUpdates();
  boost::asio::awaitable<void> onClientFence();
  // Queues a short message for the send task to write before its next update, waiting while
  // the queue is full; returns its number, for `awaitWritten`.
  boost::asio::awaitable<std::uint64_t> queueReply(std::vector<std::uint8_t>& message);
  boost::asio::awaitable<void> awaitWritten(std::uint64_t number);
  // The send task's part: writes every queued reply.
  boost::asio::awaitable<void> writeReplies();
  boost::asio::awaitable<void> skip(std::size_t length);
  boost::asio::awaitable<void> sendLoop();
  boost::asio::awaitable<void> closingWhenDone(boost::asio::awaitable<void> task);
  boost::asio::awaitable<void> write(std::span<const std::uint8_t> bytes);
  static boost::asio::awaitable<void> writeChunked(ByteChannel& channel,
                                                   std::span<const std::uint8_t> bytes);

  ByteChannel& channel_;
  ScreenSource& screen_;
  InputSink& input_;
  std::string name_;
  Timing timing_;

  std::mutex lock_;
  // Guarded by lock_: the viewer's settings, its pending request, the size it was told, and
  // where it last put the pointer.
  ViewerSettings settings_;
  bool requested_ = false;
  bool requestFull_ = false;
  std::uint64_t formatChanges_ = 0;
  FrameSize announced_;
  // Updates are pushed for this area (continuous updates), none when they are off.
  std::optional<FrameArea> continuous_;
  // Short messages for the send task to write in order, ahead of its next update: clipboard
  // capabilities, fence answers, end-of-continuous-updates notices. Counted as they are queued
  // and written, so the read task can wait for one of its own.
  std::deque<std::vector<std::uint8_t>> replies_;
  std::uint64_t repliesQueued_ = 0;
  std::uint64_t repliesWritten_ = 0;
  std::optional<FramePoint> viewerPointer_;

  // The read task's own: whether the viewer announced the extended clipboard, continuous
  // updates and fences.
  bool extendedClipboard_ = false;
  bool continuousListed_ = false;
  bool fenceListed_ = false;
  // Wakes the read task when replies were written (made in `run`, on its executor).
  std::optional<Notifier> written_;

  UpdateBuilder builder_;  // the send task's own
  // The send task's wait while it has nothing to do, which a request or a new frame ends.
  boost::asio::steady_timer* idle_ = nullptr;
  std::atomic<std::uint64_t> framesSent_{0};
  std::atomic<bool> serving_{false};
  std::atomic<std::uint64_t> bytesSent_{0};
};
