// Handshake, client messages, run's ending and reject, over an in-memory channel.
#include <malloc.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "RfbSession.hpp"
#include "rfb/RfbProtocol.hpp"

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A 32-bit big-endian field on its own.
Bytes word(std::uint32_t value) {
  Bytes b;
  bytes::putBe32(b, value);
  return b;
}

Bytes cutText(std::int32_t length) {
  Bytes m = {rfb::kClientCutText, 0, 0, 0};
  bytes::putBe32(m, static_cast<std::uint32_t>(length));
  return m;
}

// What the server sends about security: None as a 32-bit type to a 3.3 viewer, a list of that
// one type to 3.7 and later, and the OK result to 3.8 and later.
const Bytes kNoneAsType = word(rfb::kSecurityNone);
const Bytes kOneTypeList = {1, rfb::kSecurityNone};
const Bytes kResultOk = word(rfb::kSecurityResultOk);
// A security type the agent never offers (VNC authentication).
constexpr std::uint8_t kVncAuthentication = 2;

struct HandshakeCase {
  std::string version;
  Bytes security;  // what the server offers after the viewer's version
  bool choose;     // the viewer answers with security type 1
  Bytes result;    // SecurityResult, when one is due
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << testing::PrintToString(c.version); }

class Handshake : public RfbSessionTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(Handshake, EachVersionGetsItsSecurityExchangeThenServerInit) {
  const HandshakeCase& c = GetParam();
  start("Büro");
  viewerDoes([&]() -> asio::awaitable<void> {
    auto& ch = pipe.viewer();
    const Bytes serverVersion = co_await ch.read(12);
    EXPECT_EQ(serverVersion, text("RFB 003.008\n"));
    const Bytes version = text(c.version), none{rfb::kSecurityNone}, shared{0};
    co_await ch.write(version);
    const Bytes security = co_await ch.read(c.security.size());
    EXPECT_EQ(security, c.security);
    if (c.choose) co_await ch.write(none);
    const Bytes result = co_await ch.read(c.result.size());
    EXPECT_EQ(result, c.result);
    co_await ch.write(shared);
    // ServerInit must be the very next thing: a stray SecurityResult would show as size 0.
    const Bytes init = co_await ch.read(24);
    EXPECT_EQ(bytes::be16(init, 0), 256);
    EXPECT_EQ(bytes::be16(init, 2), 192);
    const auto format = PixelFormat{}.bytes();
    EXPECT_EQ(Bytes(init.begin() + 4, init.begin() + 20), Bytes(format.begin(), format.end()));
    EXPECT_EQ(bytes::be32(init, 20), 5u);
    const Bytes name = co_await ch.read(5);
    EXPECT_EQ(name, text("Büro"));
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Versions, Handshake,
    ::testing::Values(HandshakeCase{"RFB 003.003\n", kNoneAsType, false, {}},
                      HandshakeCase{"RFB 003.007\n", kOneTypeList, true, {}},
                      HandshakeCase{"RFB 003.008\n", kOneTypeList, true, kResultOk},
                      HandshakeCase{"RFB 003.889\n", kOneTypeList, true, kResultOk},
                      HandshakeCase{"RFB 003.+08\n", kOneTypeList, true, kResultOk},
                      HandshakeCase{"RFB 003.-09\n", kNoneAsType, false, {}},
                      HandshakeCase{std::string("RFB 003.8\n\0\0", 12), kNoneAsType, false, {}}));

TEST_F(RfbSessionTest, HandshakeFailuresCarryTheirSentences) {
  struct Case {
    std::string version;
    Bytes choice;
    std::string sentence;
  };
  for (const Case& c : {Case{"RFB 004.000\n", {}, "The viewer doesn't speak VNC."},
                        Case{"GET / HTTP/1.", {}, "The viewer doesn't speak VNC."},
                        Case{"RFB 003.008\n",
                             {kVncAuthentication},
                             "The viewer asked for a security type the agent doesn't offer."}}) {
    asio::io_context ctx;
    MemoryPipe p(ctx.get_executor());
    RfbServer s(p.server(), screen, input, "x");
    auto task = spawn(ctx, s.run());
    runTask(ctx, [&]() -> asio::awaitable<void> {
      co_await p.viewer().read(12);
      const Bytes version = text(c.version.substr(0, 12));
      co_await p.viewer().write(version);
      if (!c.choice.empty()) {
        co_await p.viewer().read(2);
        co_await p.viewer().write(c.choice);
      }
    }());
    runUntil(ctx, [&] { return task->done; });
    try {
      task->get();
      ADD_FAILURE() << "no failure for " << c.version;
    } catch (const RfbError& e) {
      EXPECT_EQ(e.description(), c.sentence);
    }
  }
}

TEST_F(RfbSessionTest, ChannelEndingDuringHandshakeIsChannelClosed) {
  start();
  viewerDoes([&]() -> asio::awaitable<void> {
    co_await pipe.viewer().read(12);
    pipe.viewer().close();
  }());
  runUntil(io, [&] { return running->done; });
  EXPECT_THROW(running->get(), ChannelClosed);
}

TEST_F(RfbSessionTest, InputMessagesReachTheSinkInOrder) {
  screen.resize({1920, 1080});
  start();
  viewerDoes([&]() -> asio::awaitable<void> {
    co_await viewer.handshake();
    {
      const Bytes message{rfb::kPointerEvent, 0x05, 0x13, 0x88, 0x13, 0x88};
      co_await viewer.send(message);
    }  // pointer at (5000, 5000)
    {
      const Bytes message{rfb::kPointerEvent, 0x00, 0x00, 0x0A, 0x00, 0x14};
      co_await viewer.send(message);
    }  // pointer at (10, 20)
    {
      const Bytes message{rfb::kKeyEvent, 1, 0, 0, 0, 0, 0xFF, 0xE3};
      co_await viewer.send(message);
    }  // Control_L down
    {
      const Bytes message{rfb::kKeyEvent, 0, 0, 0, 0, 0, 0, 0x61};
      co_await viewer.send(message);
    }  // a up
    Bytes cut = cutText(3);
    cut.insert(cut.end(), {'a', 0xE9, 'z'});
    co_await viewer.send(cut);
    pipe.viewer().close();
  }());
  EXPECT_EQ(outcome(), "");
  EXPECT_EQ(input.events,
            (std::vector<std::string>{"pointer 1919 1079 5", "pointer 10 20 0", "key 0xffe3 down",
                                      "key 0x61 up", "clipboard 4"}));
  EXPECT_EQ(input.clipboards.at(0), "a\u00e9z");
}

// The text comes in pieces that fit no read size of the server's, with the viewer pausing
// between them, and arrives whole and in order.
TEST_F(RfbSessionTest, ClipboardOfExactlyOneMebibyteIsAccepted) {
  std::string sent(1048576, ' ');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i * 7 % 26);
  start();
  viewerDoes([&]() -> asio::awaitable<void> {
    co_await viewer.handshake();
    co_await viewer.send(cutText(1048576));
    const std::vector<std::size_t> pieces{1, 65535, 65537, 300000, 617503};
    std::size_t at = 0;
    for (const std::size_t piece : pieces) {
      co_await viewer.send(Bytes(sent.begin() + at, sent.begin() + at + piece));
      at += piece;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    CO_ASSERT_EQ(at, sent.size());
    pipe.viewer().close();
  }());
  EXPECT_EQ(outcome(), "");
  ASSERT_EQ(input.clipboards.size(), 1u);
  EXPECT_EQ(input.clipboards[0].size(), 1048576u);
  EXPECT_TRUE(input.clipboards[0] == sent) << "the text did not arrive intact";
}

// What malloc has handed out and not taken back, from the heap and as separate mappings.
std::size_t memoryInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Sessions whose viewers announced a megabyte of clipboard text and then sent nothing hold
// little more than sessions waiting for their next message. The in-memory channel, like a
// socket, holds a buffer of the size asked for while a read waits, so a server reading the
// whole announced length at once would hold 100 MiB here.
TEST(ClipboardMemory, AnnouncedTextThatNeverComesCostsLittle) {
  constexpr int kSessions = 100;
  struct Session {
    Session(asio::io_context& io, ScreenSource& screen, InputSink& input)
        : pipe(io.get_executor()),
          viewer(pipe.viewer()),
          server(pipe.server(), screen, input, "x") {}
    MemoryPipe pipe;
    TestViewer viewer;
    RfbServer server;
    std::shared_ptr<SpawnedTask> running, greeted;
  };
  asio::io_context io;
  FakeScreen screen;
  RecordingInput input;
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    auto& s = *sessions.emplace_back(std::make_unique<Session>(io, screen, input));
    s.running = spawn(io, s.server.run());
    s.greeted = spawn(io, [](TestViewer& viewer) -> asio::awaitable<void> {
      co_await viewer.handshake();
    }(s.viewer));
  }
  // Each server has read everything sent to it so far: it waits for the next message.
  auto allRead = [&] {
    for (const auto& s : sessions) {
      if (!s->greeted->done || s->pipe.server().buffered() != 0) return false;
    }
    return true;
  };
  runUntil(io, allRead);
  for (const auto& s : sessions) ASSERT_NO_THROW(s->greeted->get());
  const std::size_t idle = memoryInUse();

  for (const auto& s : sessions) {
    runTask(io, [](MemoryPipe::End& viewer) -> asio::awaitable<void> {
      const Bytes announce = cutText(1048576);
      co_await viewer.write(announce);
    }(s->pipe.viewer()));
  }
  runUntil(io, allRead);  // every server is now waiting inside the text
  const std::size_t waiting = memoryInUse();
  EXPECT_LT(waiting, idle + (10u << 20))
      << "idle: " << idle << " bytes, waiting for the text: " << waiting << " bytes";

  for (const auto& s : sessions) s->pipe.viewer().close();
  runUntil(io, [&] {
    for (const auto& s : sessions) {
      if (!s->running->done) return false;
    }
    return true;
  });
  for (const auto& s : sessions) EXPECT_NO_THROW(s->running->get());
  EXPECT_TRUE(input.clipboards.empty());
}

// Each of these ends the session with its sentence and a closed channel, without waiting
// for more bytes than the message announced.
TEST_F(RfbSessionTest, BadMessagesEndTheSessionWithTheirSentence) {
  struct Case {
    Bytes message;
    std::string sentence;
  };
  auto format = [](int bpp, bool trueColour, int depth) {
    PixelFormat f;
    f.bitsPerPixel = bpp;
    f.trueColour = trueColour;
    f.depth = depth;
    Bytes m = {rfb::kSetPixelFormat, 0, 0, 0};
    auto wire = f.bytes();
    m.insert(m.end(), wire.begin(), wire.end());
    return m;
  };
  const std::string pixel = "The viewer asked for a pixel format the agent can't send.";
  PixelFormat bigShift;
  bigShift.bitsPerPixel = 16;
  bigShift.redShift = 16;
  Bytes bigShiftMessage = {rfb::kSetPixelFormat, 0, 0, 0};
  auto wire = bigShift.bytes();
  bigShiftMessage.insert(bigShiftMessage.end(), wire.begin(), wire.end());
  PixelFormat zeroMax;
  zeroMax.greenMax = 0;
  Bytes zeroMaxMessage = {rfb::kSetPixelFormat, 0, 0, 0};
  wire = zeroMax.bytes();
  zeroMaxMessage.insert(zeroMaxMessage.end(), wire.begin(), wire.end());

  for (const Case& c : {Case{format(24, true, 24), pixel}, Case{format(32, false, 24), pixel},
                        Case{bigShiftMessage, pixel}, Case{zeroMaxMessage, pixel},
                        Case{cutText(1048577), "Clipboard text too large."},
                        Case{cutText(-1), "Clipboard text too large."},
                        Case{{1}, "The viewer sent an unknown message (1)."},
                        Case{{255}, "The viewer sent an unknown message (255)."}}) {
    asio::io_context ctx;
    MemoryPipe p(ctx.get_executor());
    TestViewer v(p.viewer());
    RfbServer s(p.server(), screen, input, "x");
    auto task = spawn(ctx, s.run());
    runTask(ctx, [&]() -> asio::awaitable<void> {
      co_await v.handshake();
      co_await v.send(c.message);
    }());
    runUntil(ctx, [&] { return task->done; });
    EXPECT_TRUE(p.server().closed());
    try {
      task->get();
      ADD_FAILURE() << "no failure for " << c.sentence;
    } catch (const RfbError& e) {
      EXPECT_EQ(e.description(), c.sentence);
    }
  }
}

TEST_F(RfbSessionTest, ViewerClosingWhileServerWaitsEndsRunNormally) {
  start();
  viewerDoes([&]() -> asio::awaitable<void> {
    co_await viewer.handshake();
    {
      const Bytes message{rfb::kPointerEvent, 0};
      co_await viewer.send(message);
    }  // half a pointer event, then gone
    pipe.viewer().close();
  }());
  EXPECT_EQ(outcome(), "");
}

TEST_F(RfbSessionTest, CancellingTheSurroundingTaskEndsRunNormallyAndClosesTheChannel) {
  start();
  viewerDoes([&]() -> asio::awaitable<void> {
    co_await viewer.handshake();
    co_await viewer.request(false);
    co_await viewer.readUpdate();
  }());
  running->cancel.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(outcome(), "");
  EXPECT_TRUE(pipe.server().closed());
}

struct RejectCase {
  std::string version;
  Bytes prefix;  // what precedes the length
};

// A refusal is an empty list of security types to 3.7 and later, the invalid type to others.
const Bytes kNoTypes = {0};
const Bytes kInvalidType = word(rfb::kSecurityInvalid);

void PrintTo(const RejectCase& c, std::ostream* os) { *os << testing::PrintToString(c.version); }

class Reject : public RfbSessionTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(Reject, SendsTheReasonCutTo512BytesAndCloses) {
  const std::string reason = std::string(500, 'r') + std::string(100, 's');
  auto task = spawn(io, RfbServer::reject(pipe.server(), reason));
  viewerDoes([&]() -> asio::awaitable<void> {
    auto& ch = pipe.viewer();
    const Bytes serverVersion = co_await ch.read(12);
    EXPECT_EQ(serverVersion, text("RFB 003.008\n"));
    const Bytes version = text(GetParam().version);
    co_await ch.write(version);
    const Bytes prefix = co_await ch.read(GetParam().prefix.size());
    EXPECT_EQ(prefix, GetParam().prefix);
    const Bytes length = co_await ch.read(4);
    EXPECT_EQ(bytes::be32(length, 0), 512u);
    const Bytes sent = co_await ch.read(512);
    EXPECT_EQ(sent, text(reason.substr(0, 512)));
    bool closed = false;
    try {
      co_await ch.read(1);
    } catch (const ChannelClosed&) {
      closed = true;
    }
    EXPECT_TRUE(closed);
  }());
  runUntil(io, [&] { return task->done; });
  EXPECT_NO_THROW(task->get());
}

INSTANTIATE_TEST_SUITE_P(Versions, Reject,
                         ::testing::Values(RejectCase{"RFB 003.008\n", kNoTypes},
                                           RejectCase{"RFB 003.007\n", kNoTypes},
                                           RejectCase{"RFB 003.006\n", kInvalidType},
                                           RejectCase{"RFB 003.003\n", kInvalidType},
                                           RejectCase{"RFB 003.xyz\n", kInvalidType}));

TEST_F(RfbSessionTest, RejectSendsNothingMoreToANonRfbPeer) {
  auto task = spawn(io, RfbServer::reject(pipe.server(), "No."));
  viewerDoes([&]() -> asio::awaitable<void> {
    co_await pipe.viewer().read(12);
    const Bytes version = text("SSH-2.0-xyz\n");
    co_await pipe.viewer().write(version);
    bool closed = false;
    try {
      co_await pipe.viewer().read(1);
    } catch (const ChannelClosed&) {
      closed = true;
    }
    EXPECT_TRUE(closed);
  }());
  runUntil(io, [&] { return task->done; });
}

TEST_F(RfbSessionTest, RejectClosesTheChannelWhenTheViewerNeverAnswers) {
  auto task = spawn(io, RfbServer::reject(pipe.server(), "No.", std::chrono::milliseconds(20)));
  runUntil(io, [&] { return task->done; });
  EXPECT_TRUE(pipe.server().closed());
  EXPECT_EQ(pipe.viewer().buffered(), 12u);  // only the version went out
}

}  // namespace

namespace {

// An extended clipboard message from the viewer: a cut-text message with a negative length.
Bytes extendedClipboard(std::uint32_t flags, const Bytes& body) {
  Bytes m = cutText(-static_cast<std::int32_t>(4 + body.size()));
  bytes::putBe32(m, flags);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

Bytes compressed(const Bytes& raw) {
  uLongf size = compressBound(raw.size());
  Bytes out(size);
  compress2(out.data(), &size, raw.data(), raw.size(), 6);
  out.resize(size);
  return out;
}

// The text format's data as a viewer writes it: its size, the UTF-8 text and a NUL.
Bytes textData(const std::string& text) {
  Bytes raw;
  bytes::putBe32(raw, static_cast<std::uint32_t>(text.size() + 1));
  raw.insert(raw.end(), text.begin(), text.end());
  raw.push_back(0);
  return raw;
}

Bytes provideText(const std::string& text) {
  return extendedClipboard(rfb::kClipboardProvide | rfb::kClipboardText,
                           compressed(textData(text)));
}

}  // namespace

// A viewer that speaks the extended clipboard gets our capabilities (text, provided by the
// viewer; nothing of ours on offer), and its UTF-8 text arrives exactly, with CR LF made LF.
// Its capabilities, notices and requests for our clipboard change nothing; Latin-1 still works.
TEST_F(RfbSessionTest, ExtendedClipboardTextArrivesAsUtf8) {
  start();
  viewerDoes([&]() -> asio::awaitable<void> {
    co_await viewer.handshake();
    const std::vector<std::int32_t> encodings = {rfb::kRaw, rfb::kExtendedClipboard};
    co_await viewer.setEncodings(encodings);
    auto& ch = pipe.viewer();
    const Bytes caps = co_await ch.read(16);
    EXPECT_EQ(caps[0], rfb::kServerCutText);
    EXPECT_EQ(static_cast<std::int32_t>(bytes::be32(caps, 4)), -8);
    EXPECT_EQ(bytes::be32(caps, 8),
              rfb::kClipboardCaps | rfb::kClipboardProvide | rfb::kClipboardText);
    EXPECT_EQ(bytes::be32(caps, 12), 1048576u);
    Bytes viewerCaps;
    bytes::putBe32(viewerCaps, 1048576);
    co_await viewer.send(extendedClipboard(rfb::kClipboardCaps | rfb::kClipboardText |
                                               rfb::kClipboardRequest | rfb::kClipboardNotify |
                                               rfb::kClipboardProvide,
                                           viewerCaps));
    const Bytes none;
    co_await viewer.send(extendedClipboard(rfb::kClipboardRequest | rfb::kClipboardText, none));
    co_await viewer.send(extendedClipboard(rfb::kClipboardNotify | rfb::kClipboardText, none));
    co_await viewer.send(provideText("5 \u20ac \u2014 na\u00efve\r\nline 2 \U0001F600"));
    Bytes latin1 = cutText(3);
    latin1.insert(latin1.end(), {'a', 0xE9, 'z'});
    co_await viewer.send(latin1);
    // A request for an update, answered: nothing but updates came after the capabilities.
    co_await viewer.request(false);
    co_await viewer.readUpdate();
    ch.close();
  }());
  EXPECT_EQ(outcome(), "");
  EXPECT_EQ(input.clipboards, (std::vector<std::string>{
                                  "5 \u20ac \u2014 na\u00efve\nline 2 \U0001F600", "a\u00e9z"}));
}

TEST(ExtendedClipboard, HostileMessagesEndTheSessionCleanly) {
  struct Case {
    std::string name;
    Bytes message;
    std::string sentence;
  };
  Bytes shortSize = textData("abc");
  shortSize[3] = 200;  // the size says more than the data holds
  const Bytes invalidUtf8 = textData("a\xff\xfe");
  const std::string tooLong(1048577, 'a');
  const std::string unreadable = "The viewer sent clipboard text that couldn't be read.";
  const std::vector<Case> cases = {
      Case{"larger than the bound", cutText(-(1048576 + 65537)), "Clipboard text too large."},
      Case{"shorter than its flags", cutText(-3), "Clipboard text too large."},
      Case{"no zlib data",
           extendedClipboard(rfb::kClipboardProvide | rfb::kClipboardText, Bytes(40, 0x55)),
           unreadable},
      Case{"inflates past the bound", provideText(tooLong), "Clipboard text too large."},
      Case{"size beyond the data",
           extendedClipboard(rfb::kClipboardProvide | rfb::kClipboardText, compressed(shortSize)),
           unreadable},
      Case{"not UTF-8",
           extendedClipboard(rfb::kClipboardProvide | rfb::kClipboardText, compressed(invalidUtf8)),
           unreadable},
      Case{"no data at all", extendedClipboard(rfb::kClipboardProvide | rfb::kClipboardText, {}),
           unreadable},
  };
  for (const Case& c : cases) {
    asio::io_context ctx;
    MemoryPipe p(ctx.get_executor());
    TestViewer v(p.viewer());
    FakeScreen screen({64, 48});
    RecordingInput input;
    RfbServer s(p.server(), screen, input, "x");
    auto task = spawn(ctx, s.run());
    runTask(ctx, [&]() -> asio::awaitable<void> {
      co_await v.handshake();
      const std::vector<std::int32_t> encodings = {rfb::kExtendedClipboard};
      co_await v.setEncodings(encodings);
      co_await v.send(c.message);
    }());
    runUntil(ctx, [&] { return task->done; });
    EXPECT_TRUE(p.server().closed()) << c.name;
    EXPECT_TRUE(input.clipboards.empty()) << c.name;
    try {
      task->get();
      ADD_FAILURE() << "no failure for " << c.name;
    } catch (const RfbError& e) {
      EXPECT_EQ(e.description(), c.sentence) << c.name;
    }
  }
}
