// Continuous updates and fences: the announcements, pushed updates and their end, fence answers,
// the link's backlog holding pushes back, and viewers that list neither.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "RfbSession.hpp"
#include "rfb/RfbProtocol.hpp"

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t kAllFenceFlags =
    rfb::kFenceBlockBefore | rfb::kFenceBlockAfter | rfb::kFenceSyncNext;

using Encodings = std::vector<std::int32_t>;
// The encodings of a viewer that speaks both extensions, of one that speaks fences only, and of
// one that speaks neither.
const Encodings kBoth = {rfb::kRaw, rfb::kContinuousUpdates, rfb::kFence};
const Encodings kFenceOnly = {rfb::kRaw, rfb::kFence};
const Encodings kNeither = {rfb::kRaw, rfb::kZlib};
const Bytes kOne = {1}, kTwo = {2}, kThree = {3}, kSeven = {7};

class Push : public RfbSessionTest {
 protected:
  // Handshake, the encodings, a full update; returns what came before the update.
  asio::awaitable<std::vector<TestViewer::Message>> begin(const Encodings& encodings) {
    co_await viewer.handshake();
    co_await viewer.setEncodings(encodings);
    co_await viewer.request(false);
    std::vector<TestViewer::Message> before;
    for (;;) {
      auto m = co_await viewer.readMessage();
      if (m.type == rfb::kFramebufferUpdate) break;
      if (m.type == rfb::kServerFence) {
        co_await viewer.fence(m.fenceFlags & ~rfb::kFenceRequest, m.payload);
      }
      before.push_back(std::move(m));
    }
    co_return before;
  }

  // The next message, which must be the answer to a fence sent now with this payload.
  asio::awaitable<TestViewer::Message> fenceRoundTrip(std::uint32_t flags, const Bytes& payload) {
    co_await viewer.fence(flags, payload);
    co_return co_await viewer.readMessage();
  }

  FrameArea whole() const { return {0, 0, 256, 192}; }
};

TEST_F(Push, ListingBothIsConfirmedOnceWithEndOfContinuousUpdatesAndAFenceRequest) {
  start();
  viewerDoes([&]() -> asio::awaitable<void> {
    const auto before = co_await begin(kBoth);
    CO_ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].type, rfb::kEndOfContinuousUpdates);
    EXPECT_EQ(before[1].type, rfb::kServerFence);
    EXPECT_EQ(before[1].fenceFlags, rfb::kFenceRequest);
    EXPECT_TRUE(before[1].payload.empty());
    // Listed again: nothing new is announced, so the next message is the fence's answer.
    co_await viewer.setEncodings(kBoth);
    const auto answer = co_await fenceRoundTrip(rfb::kFenceRequest, kSeven);
    EXPECT_EQ(answer.type, rfb::kServerFence);
    EXPECT_EQ(answer.payload, kSeven);
  }());
}

TEST_F(Push, EnabledUpdatesComeWithoutRequestsAndDisablingEndsThem) {
  start();
  viewerDoes([&]() -> asio::awaitable<void> {
    co_await begin(kBoth);
    co_await viewer.enableContinuous(true, whole());
    for (int i = 1; i <= 3; ++i) {
      screen.set(10 * i, 5, 1, 2, static_cast<std::uint8_t>(i));
      // No request is sent: the update is pushed.
      auto m = co_await viewer.readMessage();
      CO_ASSERT_EQ(m.type, rfb::kFramebufferUpdate);
      CO_ASSERT_EQ(m.rects.size(), 1u);
      EXPECT_EQ(viewer.framebuffer, viewer.expected(screen.pixels()));
    }
    const FrameArea none;
    co_await viewer.enableContinuous(false, none);
    // Updates already under way may come first; then the end.
    for (;;) {
      auto m = co_await viewer.readMessage();
      if (m.type == rfb::kEndOfContinuousUpdates) break;
      CO_ASSERT_EQ(m.type, rfb::kFramebufferUpdate);
    }
    // A change now brings nothing: the answer to a fence sent after it comes next, and again
    // after a while.
    screen.set(100, 100, 9, 9, 9);
    auto m = co_await fenceRoundTrip(rfb::kFenceRequest, kOne);
    EXPECT_EQ(m.type, rfb::kServerFence);
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    co_await wait.async_wait(asio::use_awaitable);
    m = co_await fenceRoundTrip(rfb::kFenceRequest, kTwo);
    EXPECT_EQ(m.type, rfb::kServerFence);
    // A request is still served.
    co_await viewer.request(true);
    m = co_await viewer.readMessage();
    EXPECT_EQ(m.type, rfb::kFramebufferUpdate);
    EXPECT_EQ(viewer.framebuffer, viewer.expected(screen.pixels()));
  }());
}

struct FenceCase {
  std::string name;
  std::uint32_t flags;
  Bytes payload;
  std::uint32_t answered;  // the flags of the answer
};

void PrintTo(const FenceCase& c, std::ostream* os) { *os << c.name; }

class Fences : public Push, public ::testing::WithParamInterface<FenceCase> {};

TEST_P(Fences, ARequestIsAnsweredWithItsPayloadAndTheFlagsWeKnow) {
  const FenceCase& c = GetParam();
  start();
  viewerDoes([&]() -> asio::awaitable<void> {
    co_await begin(kFenceOnly);
    const auto m = co_await fenceRoundTrip(c.flags, c.payload);
    EXPECT_EQ(m.type, rfb::kServerFence);
    EXPECT_EQ(m.fenceFlags, c.answered);
    EXPECT_EQ(m.payload, c.payload);
    // The session goes on.
    screen.set(1, 1, 3, 3, 3);
    co_await viewer.request(true);
    EXPECT_EQ((co_await viewer.readMessage()).type, rfb::kFramebufferUpdate);
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Fences,
    ::testing::Values(
        FenceCase{"Plain", rfb::kFenceRequest, {}, 0},
        FenceCase{"BlockBefore",
                  rfb::kFenceRequest | rfb::kFenceBlockBefore,
                  {1, 2, 3},
                  rfb::kFenceBlockBefore},
        FenceCase{"AllKnownFlags", rfb::kFenceRequest | kAllFenceFlags, {9}, kAllFenceFlags},
        FenceCase{"UnknownFlagsAreLeftOut",
                  rfb::kFenceRequest | rfb::kFenceSyncNext | 0x00F00008u,
                  {4, 5},
                  rfb::kFenceSyncNext},
        FenceCase{"LongestPayload", rfb::kFenceRequest | rfb::kFenceBlockAfter, Bytes(64, 0xAB),
                  rfb::kFenceBlockAfter}),
    [](const auto& c) { return c.param.name; });

TEST_F(Push, AnAnswerToOurFenceIsNotAnsweredAndATooLongFenceEndsTheSession) {
  start();
  viewerDoes([&]() -> asio::awaitable<void> {
    co_await begin(kFenceOnly);
    co_await viewer.fence(rfb::kFenceBlockBefore, kOne);  // no Request: an answer
    const auto m = co_await fenceRoundTrip(rfb::kFenceRequest, kTwo);
    EXPECT_EQ(m.payload, kTwo);
    const Bytes tooLong(65, 0);
    co_await viewer.fence(rfb::kFenceRequest, tooLong);
  }());
  EXPECT_EQ(outcome(), "The viewer sent a fence that is too long.");
}

// The extensions' messages from a viewer that did not list them are unknown messages, as they
// always were; and such a viewer gets no announcement.
struct UnlistedCase {
  std::string name;
  Bytes message;
  std::string sentence;
};

void PrintTo(const UnlistedCase& c, std::ostream* os) { *os << c.name; }

class Unlisted : public Push, public ::testing::WithParamInterface<UnlistedCase> {};

TEST_P(Unlisted, IsServedAsBefore) {
  start();
  viewerDoes([&]() -> asio::awaitable<void> {
    const auto before = co_await begin(kNeither);
    EXPECT_TRUE(before.empty());
    // Only requests bring updates.
    screen.set(3, 3, 1, 1, 1);
    co_await viewer.request(true);
    EXPECT_EQ((co_await viewer.readMessage()).type, rfb::kFramebufferUpdate);
    co_await viewer.send(GetParam().message);
  }());
  EXPECT_EQ(outcome(), GetParam().sentence);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Unlisted,
    ::testing::Values(UnlistedCase{"EnableContinuousUpdates",
                                   {rfb::kEnableContinuousUpdates, 1, 0, 0, 0, 0, 1, 0, 1, 0},
                                   "The viewer sent an unknown message (150)."},
                      UnlistedCase{"Fence",
                                   {rfb::kClientFence, 0, 0, 0, 0x80, 0, 0, 0, 0},
                                   "The viewer sent an unknown message (248)."}),
    [](const auto& c) { return c.param.name; });

// A channel that says how much it still holds, as the test sets it.
class BackloggedChannel : public ByteChannel {
 public:
  explicit BackloggedChannel(ByteChannel& inner) : inner_(inner) {}
  asio::awaitable<std::vector<std::uint8_t>> read(std::size_t count) override {
    co_return co_await inner_.read(count);
  }
  asio::awaitable<void> write(std::span<const std::uint8_t> bytes) override {
    co_await inner_.write(bytes);
  }
  void close() noexcept override { inner_.close(); }
  std::size_t queued() const override { return backlog; }

  std::size_t backlog = 0;

 private:
  ByteChannel& inner_;
};

TEST_F(Push, NoPushStartsWhileTheLinkHoldsTooMuch) {
  BackloggedChannel channel(pipe.server());
  RfbServer::Timing timing{std::chrono::milliseconds(1), std::chrono::milliseconds(2)};
  timing.link.ceiling = 1000;
  server = std::make_unique<RfbServer>(channel, screen, input, "Test Desk", timing);
  running = spawn(io, server->run());
  viewerDoes([&]() -> asio::awaitable<void> {
    co_await begin(kBoth);
    co_await viewer.enableContinuous(true, whole());
    channel.backlog = 1001;
    screen.set(20, 20, 5, 5, 5);
    // The change waits; replies still go out.
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    co_await wait.async_wait(asio::use_awaitable);
    auto m = co_await fenceRoundTrip(rfb::kFenceRequest, kThree);
    EXPECT_EQ(m.type, rfb::kServerFence);
    channel.backlog = 0;
    m = co_await viewer.readMessage();
    EXPECT_EQ(m.type, rfb::kFramebufferUpdate);
    EXPECT_EQ(viewer.framebuffer, viewer.expected(screen.pixels()));
  }());
}

}  // namespace
