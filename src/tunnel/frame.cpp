/*
 * Encodes and decodes the tunnel's frames in caller-supplied buffers. ParseHeader and Decode read
 * the header and tell whether a whole frame is at the front. Encode writes the header, copies and
 * masks the payload, then appends a zero padding frame when the payload is short.
 */
#include "tunnel/frame.h"

#include <algorithm>
#include <cstring>

namespace tunnel::frame {

Header ParseHeader(std::span<const std::byte, kHeaderSize> in) {
  Header h;
  h.Cmd = static_cast<std::uint8_t>(in[0]);
  h.Id = static_cast<std::uint8_t>(in[1]);
  h.Len =
      static_cast<std::uint16_t>(static_cast<unsigned>(in[2]) << 8 | static_cast<unsigned>(in[3]));
  return h;
}

Decoded Decode(std::span<const std::byte> in) {
  Decoded d;
  // With fewer than 4 bytes, Complete stays false and Size stays 0, so the frame's size is not
  // known yet.
  if (in.size() < kHeaderSize) return d;
  d.H = ParseHeader(in.first<kHeaderSize>());
  // For example, Len 300 gives Size 304, and Complete holds once 304 bytes are there.
  d.Size = kHeaderSize + d.H.Len;
  d.Complete = in.size() >= d.Size;
  return d;
}

void Mask(std::span<std::byte> payload, std::uint16_t len) {
  // The key is the length's low byte: len 300 (0x12C) XORs with 0x2C. Bytes past the first 1024
  // stay as they are.
  const auto key = static_cast<std::byte>(len & 0xFF);
  const std::size_t n = std::min<std::size_t>(payload.size(), kMaskLen);
  for (std::size_t i = 0; i < n; ++i) payload[i] ^= key;
}

std::size_t PaddingLength(std::size_t len, unsigned r) {
  // The data payload and the padding together come to r + 696 bytes: len 100, r 20 gives 616.
  return len < kPadBelow ? r + kPadBelow - len : 0;
}

std::size_t EncodedSize(std::size_t len, unsigned r, bool pad) {
  std::size_t n = kHeaderSize + len;
  if (pad && len < kPadBelow) n += kHeaderSize + PaddingLength(len, r);
  return n;
}

namespace {
void putHeader(std::byte* p, std::uint8_t cmd, std::uint8_t id, std::size_t len) {
  p[0] = std::byte{cmd};
  p[1] = std::byte{id};
  p[2] = static_cast<std::byte>(len >> 8);
  p[3] = static_cast<std::byte>(len);
}
}  // namespace

std::size_t Encode(std::span<std::byte> out, std::uint8_t cmd, std::uint8_t id,
                   std::span<const std::byte> payload, unsigned r, bool pad) {
  // Only the first kMaxPayload bytes of a longer payload are written.
  const std::size_t len = std::min(payload.size(), kMaxPayload);
  std::byte* p = out.data();
  putHeader(p, cmd, id, len);
  if (len > 0) std::memcpy(p + kHeaderSize, payload.data(), len);
  // The same length goes into the header, so the reader derives the same key.
  Mask({p + kHeaderSize, len}, static_cast<std::uint16_t>(len));
  std::size_t n = kHeaderSize + len;
  if (pad && len < kPadBelow) {
    const std::size_t padLen = PaddingLength(len, r % kPadRandom);
    // The padding's command byte means nothing; its contents are zeros, never
    // whatever the buffer held before.
    putHeader(p + n, 0, kPadId, padLen);
    std::memset(p + n + kHeaderSize, 0, padLen);
    n += kHeaderSize + padLen;
  }
  return n;
}

}  // namespace tunnel::frame
