#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The numbers of RFB 3.8 that this program sends or reads, each named once. The server, the
// development tools and the tests that build wire bytes all use these names. They are plain
// (unscoped) enumerations so that a name can stand directly in a byte list or a switch.
namespace rfb {

// The version message a server sends first, and that a 3.8 viewer answers with.
inline constexpr std::string_view kVersion = "RFB 003.008\n";

// Security types: offered in the list of 3.7 and later, sent as a 32-bit number to 3.3.
enum SecurityType : std::uint8_t {
  kSecurityInvalid = 0,  // to 3.3: the connection failed, a reason follows
  kSecurityNone = 1,     // the only type offered: the channel does the securing
};

// The SecurityResult a 3.8 viewer gets after choosing None.
enum SecurityResult : std::uint32_t { kSecurityResultOk = 0 };

// The first byte of every message from the viewer.
enum ClientMessage : std::uint8_t {
  kSetPixelFormat = 0,
  kSetEncodings = 2,
  kFramebufferUpdateRequest = 3,
  kKeyEvent = 4,
  kPointerEvent = 5,
  kClientCutText = 6,
  kEnableContinuousUpdates = 150,
  kClientFence = 248,
};

// The first byte of every message to the viewer: updates, and the clipboard capabilities of
// the extended clipboard (never clipboard text: the person's clipboard stays theirs).
enum ServerMessage : std::uint8_t {
  kFramebufferUpdate = 0,
  kServerCutText = 3,
  kEndOfContinuousUpdates = 150,
  kServerFence = 248,
};

// Rectangle encodings and the pseudo-encodings a viewer lists in SetEncodings (signed 32-bit
// on the wire).
enum Encoding : std::int32_t {
  kRaw = 0,
  kCopyRect = 1,
  kZlib = 6,
  kTight = 7,
  // A viewer lists one of each range: JPEG quality 0 (smallest) to 9, compression 0 to 9.
  kQualityLevel0 = -32,
  kQualityLevel9 = -23,
  kCompressLevel0 = -256,
  kCompressLevel9 = -247,
  kDesktopSize = -223,
  kLastRect = -224,
  kPointerPos = -232,
  kCursor = -239,
  kFence = -312,
  kContinuousUpdates = -313,
  kExtendedClipboard = -1063131698,  // 0xC0A1E5CE: UTF-8 clipboard, zlib-compressed
};

// The flags of a fence, either way. A fence's payload is at most 64 bytes.
enum FenceFlag : std::uint32_t {
  kFenceBlockBefore = 1,        // answer only once every message before it has taken effect
  kFenceBlockAfter = 2,         // handle nothing after it until it is answered
  kFenceSyncNext = 4,           // the next message takes effect exactly at the answer
  kFenceRequest = 0x80000000u,  // a request, to be answered; without it, an answer
};
inline constexpr std::size_t kMaxFencePayload = 64;

// The first word of an extended clipboard message (sent as a cut-text message with a negative
// length): the formats it is about in the low bits, one action in the high byte.
enum ClipboardFlag : std::uint32_t {
  kClipboardText = 1,  // UTF-8, CR LF line ends, NUL-terminated
  kClipboardCaps = 1u << 24,
  kClipboardRequest = 1u << 25,
  kClipboardPeek = 1u << 26,
  kClipboardNotify = 1u << 27,
  kClipboardProvide = 1u << 28,
};

}  // namespace rfb
