// How a session's reader cuts the server's byte stream into frames: bytes go
// in at the end of one fixed buffer and whole frames come out at its front;
// when a frame would run past the buffer's end, what is buffered moves to the
// start first. Pure, no I/O: the reader reads into Room() and reports what
// arrived with Filled().
#pragma once

#include <cstddef>
#include <span>

#include "tunnel/frame.h"

namespace tunnel {

class FrameReader {
 public:
  // Over `buf`, which holds a whole frame (frame::kMaxEncoded bytes or more),
  // with the bytes [begin, end) of the stream already in it.
  FrameReader(std::span<std::byte> buf, std::size_t begin, std::size_t end);

  std::size_t Buffered() const { return end_ - pos_; }
  // Where the next read goes so that `need` bytes (at most
  // frame::kMaxEncoded) fit from the front. Never empty while fewer than
  // `need` bytes are buffered.
  std::span<std::byte> Room(std::size_t need);
  // `n` bytes were read into the start of Room().
  void Filled(std::size_t n) { end_ += n; }

  // The header at the front; at least frame::kHeaderSize bytes are buffered.
  frame::Header Header() const;
  // Takes the frame at the front, whose header is `h` and whose payload is
  // all buffered, and returns its payload: unmasked, except for padding,
  // which is never read. Valid until the next Room().
  std::span<std::byte> Take(const frame::Header& h);

 private:
  std::span<std::byte> buf_;
  std::size_t pos_;
  std::size_t end_;
};

}  // namespace tunnel
