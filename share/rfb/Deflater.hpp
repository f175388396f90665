#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <zlib.h>

// One zlib compression stream, kept for a whole RFB session: every zlib rectangle continues
// the same stream, as the RFB zlib and Tight encodings require. Owned by the session's send
// task.
class Deflater {
 public:
  explicit Deflater(int level = 1);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Whether zlib accepted the initialisation.
  bool ok() const { return ok_; }

  // The zlib level the stream compresses at.
  int level() const { return level_; }

  // Starts the stream afresh at `level`, as a viewer does when told to reset its own: a level
  // change mid-stream could emit bytes outside any rectangle.
  void reset(int level);

  // Compresses `input` and ends on a sync-flush boundary, appending the output to `out`.
  // Returns the number of bytes appended.
  template <typename Buffer>
  std::size_t compress(std::span<const std::uint8_t> input, Buffer& out);

 private:
  // Compresses into `room` bytes at `out`; returns how many it produced.
  std::size_t deflateInto(std::uint8_t* out, std::size_t room);

  z_stream stream_{};
  bool ok_ = false;
  int level_ = 1;
};

template <typename Buffer>
std::size_t Deflater::compress(std::span<const std::uint8_t> input, Buffer& out) {
  constexpr std::size_t kArea = 65536;
  const std::size_t start = out.size();
  stream_.next_in = const_cast<Bytef*>(input.data());
  stream_.avail_in = static_cast<uInt>(input.size());
  for (;;) {
    const std::size_t at = out.size();
    out.resize(at + kArea);
    const std::size_t produced = deflateInto(out.data() + at, kArea);
    out.resize(at + produced);
    // A call that leaves room in its output area has flushed everything.
    if (produced < kArea) break;
  }
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  return out.size() - start;
}
