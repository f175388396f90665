#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/Notifier.hpp"
#include "rfb/ByteChannel.hpp"
#include "rfb/RfbError.hpp"

// Two connected in-memory ByteChannel ends on one executor, standing in for a socket pair.
// Closing either end closes the connection: the closer's waits fail at once, the other end
// reads what is still buffered and then ChannelClosed. Each end records the size of every
// write it made. Like a socket read, a read holds a buffer of the size it asked for while it
// waits, so tests see what a waiting reader costs.
class MemoryPipe {
 public:
  class End : public ByteChannel {
   public:
    boost::asio::awaitable<std::vector<std::uint8_t>> read(std::size_t count) override {
      std::vector<std::uint8_t> data(count);
      for (;;) {
        if (pipe_->closedBy_ == this) throw ChannelClosed();
        auto& inbound = pipe_->inbound(*this);
        if (inbound.size() >= count) {
          std::copy_n(inbound.begin(), count, data.begin());
          inbound.erase(inbound.begin(), inbound.begin() + count);
          co_return data;
        }
        if (pipe_->closedBy_) throw ChannelClosed();
        co_await pipe_->notifier_.wait();
      }
    }

    boost::asio::awaitable<void> write(std::span<const std::uint8_t> bytes) override {
      if (pipe_->closedBy_) throw ChannelClosed();
      writes.push_back(bytes.size());
      auto& outbound = pipe_->inbound(pipe_->other(*this));
      outbound.insert(outbound.end(), bytes.begin(), bytes.end());
      pipe_->notifier_.notify();
      co_return;
    }

    void close() noexcept override {
      if (!pipe_->closedBy_) pipe_->closedBy_ = this;
      pipe_->notifier_.notify();
    }

    // Bytes waiting to be read at this end.
    std::size_t buffered() const { return pipe_->inbound(*this).size(); }
    bool closed() const { return pipe_->closedBy_ != nullptr; }

    std::vector<std::size_t> writes;

   private:
    friend class MemoryPipe;
    explicit End(MemoryPipe* pipe) : pipe_(pipe) {}
    MemoryPipe* pipe_;
  };

  explicit MemoryPipe(boost::asio::any_io_executor executor)
      : notifier_(std::move(executor)), a_(this), b_(this) {}
  MemoryPipe(const MemoryPipe&) = delete;

  End& server() { return a_; }
  End& viewer() { return b_; }

 private:
  std::deque<std::uint8_t>& inbound(const End& end) { return &end == &a_ ? toA_ : toB_; }
  const std::deque<std::uint8_t>& inbound(const End& end) const {
    return &end == &a_ ? toA_ : toB_;
  }
  End& other(const End& end) { return &end == &a_ ? b_ : a_; }

  Notifier notifier_;
  End a_, b_;
  std::deque<std::uint8_t> toA_, toB_;
  const End* closedBy_ = nullptr;
};
