#include "rfb/Deflater.hpp"

Deflater::Deflater() { ok_ = deflateInit(&stream_, 1) == Z_OK; }

Deflater::~Deflater() {
  if (ok_) deflateEnd(&stream_);
}

std::size_t Deflater::deflateInto(std::uint8_t* out, std::size_t room) {
  stream_.next_out = out;
  stream_.avail_out = static_cast<uInt>(room);
  deflate(&stream_, Z_SYNC_FLUSH);
  return room - stream_.avail_out;
}
