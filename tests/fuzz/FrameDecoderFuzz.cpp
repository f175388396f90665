// Feeds arbitrary bytes to FrameDecoder as a hostile server would: the first bytes choose the
// viewer's pixel format and screen size, the rest is a stream of FramebufferUpdate messages.
// Every message must be measured and painted or refused with a sentence: no crash, no hang,
// no allocation beyond the decoder's limits (run with -malloc_limit_mb to catch that).
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <span>

#include "FuzzFormats.hpp"
#include "rfb/FrameDecoder.hpp"
#include "rfb/PixelFormat.hpp"
#include "rfb/RfbError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const PixelFormat& format = kFuzzFormats[data[0] % std::size(kFuzzFormats)];
  const FrameSize screen{1 + data[1] % 200, 1 + data[2] % 120};
  std::span<const std::uint8_t> rest(data + 3, size - 3);
  try {
    FrameDecoder decoder(screen, format);
    while (!rest.empty()) {
      const auto length = decoder.measure(rest);
      if (!length) break;
      if (*length == 0 || *length > rest.size()) std::abort();
      decoder.decode(rest.first(*length));
      rest = rest.subspan(*length);
    }
  } catch (const RfbError&) {
  }
  return 0;
}
