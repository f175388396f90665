#include "rfb/Deflater.hpp"

Deflater::Deflater(int level) : level_(level) { ok_ = deflateInit(&stream_, level) == Z_OK; }

Deflater::~Deflater() {
  if (ok_) deflateEnd(&stream_);
}

void Deflater::reset(int level) {
  if (!ok_) return;
  level_ = level;
  // Nothing has entered the stream since the reset, so the new parameters emit nothing.
  if (deflateReset(&stream_) != Z_OK ||
      deflateParams(&stream_, level, Z_DEFAULT_STRATEGY) != Z_OK) {
    deflateEnd(&stream_);
    ok_ = false;
  }
}

std::size_t Deflater::deflateInto(std::uint8_t* out, std::size_t room) {
  stream_.next_out = out;
  stream_.avail_out = static_cast<uInt>(room);
  deflate(&stream_, Z_SYNC_FLUSH);
  return room - stream_.avail_out;
}
