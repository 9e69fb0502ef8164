/*
 * Cuts frames off the front of one buffer, moving what is buffered to the start only when a frame
 * would not fit.
 */
#include "tunnel/frame_reader.h"

#include <cstring>

namespace tunnel {

FrameReader::FrameReader(std::span<std::byte> buf, std::size_t begin, std::size_t end)
    : buf_(buf), pos_(begin), end_(end) {}

std::span<std::byte> FrameReader::Room(std::size_t need) {
  // The move happens only when `need` bytes from pos_ would run past the buffer's end.
  if (pos_ + need > buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  return buf_.subspan(end_);
}

frame::Header FrameReader::Header() const {
  return frame::ParseHeader(buf_.subspan(pos_).first<frame::kHeaderSize>());
}

std::span<std::byte> FrameReader::Take(const frame::Header& h) {
  auto payload = buf_.subspan(pos_ + frame::kHeaderSize, h.Len);
  pos_ += frame::kHeaderSize + h.Len;
  // Padding payloads are left masked, since nothing reads them.
  if (h.Id != frame::kPadId) frame::Mask(payload, h.Len);
  return payload;
}

}  // namespace tunnel
