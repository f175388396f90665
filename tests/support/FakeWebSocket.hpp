#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/Errors.hpp"
#include "base/Notifier.hpp"
#include "relay/WebSocket.hpp"

// Two connected in-memory WebSocket ends on one executor, so RelayLink behaviour can be driven
// frame by frame: what one end queues the other receives; a close reaches the other end as
// the close code (and reason) it sent. Tests can also inject frames and end a connection with
// any code, reason, or none (a dropped connection).
class FakeWebSocket : public WebSocket {
 public:
  static std::pair<std::shared_ptr<FakeWebSocket>, std::shared_ptr<FakeWebSocket>> pair(
      boost::asio::any_io_executor executor) {
    auto shared = std::make_shared<Shared>(executor);
    auto a = std::shared_ptr<FakeWebSocket>(new FakeWebSocket(shared));
    auto b = std::shared_ptr<FakeWebSocket>(new FakeWebSocket(shared));
    a->other_ = b;
    b->other_ = a;
    return {a, b};
  }

  boost::asio::awaitable<WebSocketFrame> receive() override {
    for (;;) {
      if (!inbox_.empty()) {
        WebSocketFrame frame = std::move(inbox_.front());
        inbox_.pop_front();
        co_return frame;
      }
      if (ended_) throw WebSocketEnded();
      co_await shared_->changed.wait();
    }
  }

  std::shared_ptr<QueuedMessage> queue(bool binary, ByteBuffer data) override {
    auto message = std::make_shared<QueuedMessage>();
    message->binary = binary;
    message->done = true;
    if (ended_ || closeSent_) {
      message->failed = true;
      return message;
    }
    frames.push_back({binary, data});
    if (auto other = other_.lock(); other && !other->ended_) {
      other->inbox_.push_back({binary, std::move(data)});
    }
    shared_->changed.notify();
    return message;
  }

  boost::asio::awaitable<void> sent(std::shared_ptr<QueuedMessage> message) override {
    if (message->failed) throw WebSocketEnded();
    co_return;
  }

  void close(std::uint16_t code) override {
    closeCalls.push_back(code);
    if (closeSent_ || ended_) return;
    closeSent_ = true;
    if (auto other = other_.lock()) other->endWith(code, "");
    endWith(code, "", /*byUs=*/true);
  }

  std::optional<std::uint16_t> closeCode() const override { return code_; }
  std::string closeReason() const override { return reason_; }
  int httpStatus() const override { return 101; }

  // Test hooks: the other side (the relay) closes this connection, or it just breaks.
  void endWith(std::optional<std::uint16_t> code, std::string reason, bool byUs = false) {
    if (ended_) return;
    if (!byUs) {
      code_ = code;
      reason_ = std::move(reason);
    }
    ended_ = true;
    shared_->changed.notify();
  }
  void inject(bool binary, std::vector<std::uint8_t> bytes) {
    inbox_.push_back({binary, ByteBuffer(bytes.begin(), bytes.end())});
    shared_->changed.notify();
  }

  std::size_t pendingFrames() const { return inbox_.size(); }

  std::vector<WebSocketFrame> frames;  // everything this end sent
  std::vector<std::uint16_t> closeCalls;

 private:
  struct Shared {
    explicit Shared(boost::asio::any_io_executor executor) : changed(std::move(executor)) {}
    Notifier changed;
  };
  explicit FakeWebSocket(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
  std::weak_ptr<FakeWebSocket> other_;
  std::deque<WebSocketFrame> inbox_;
  bool ended_ = false;
  bool closeSent_ = false;
  std::optional<std::uint16_t> code_;
  std::string reason_;
};
