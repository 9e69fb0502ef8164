// The tunnel's frames: a 4-byte header (command, stream id, payload length,
// big-endian), then the payload with its first 1024 bytes XORed with the low
// byte of the length. Short payloads travel with a padding frame (stream id
// 100) behind them. Pure functions, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tunnel::frame {

inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kMaxPayload = 65535;
inline constexpr std::size_t kMaskLen = 1024;
// Payloads shorter than this get a padding frame.
inline constexpr std::size_t kPadBelow = 696;
// The padding's random part r is below this.
inline constexpr unsigned kPadRandom = 500;
inline constexpr std::uint8_t kPadId = 100;
inline constexpr std::uint8_t kMaxStreamId = 31;
// The largest output of Encode: a full frame.
inline constexpr std::size_t kMaxEncoded = kHeaderSize + kMaxPayload;

enum Command : std::uint8_t {
  kOpenTcp = 1,  // client: open a TCP stream; server: the answer
  kAnswer = 1,
  kData = 2,
  kClose = 4,
  kPing = 5,  // client: ping; server: pong
  kOpenUdp = 6,
  kEndRead = 102,   // server ended the stream: its read side failed
  kEndWrite = 103,  // server ended the stream: its write side failed
};

inline constexpr std::array<std::byte, 4> kPingFrame{std::byte{5}, std::byte{0}, std::byte{0},
                                                     std::byte{0}};

struct Header {
  std::uint8_t Cmd = 0;
  std::uint8_t Id = 0;
  std::uint16_t Len = 0;
};

// Reads a header from 4 bytes.
Header ParseHeader(std::span<const std::byte, kHeaderSize> in);

// A frame at the start of `in`: Complete when header and payload are all
// there; Size is header plus payload.
struct Decoded {
  bool Complete = false;
  Header H;
  std::size_t Size = 0;
};
Decoded Decode(std::span<const std::byte> in);

// Masks or unmasks (the same operation) a payload of a frame whose length
// field is `len`.
void Mask(std::span<std::byte> payload, std::uint16_t len);

// Length of the padding frame's payload behind a payload of `len` bytes, for
// the random part r (0 when no padding goes with it).
std::size_t PaddingLength(std::size_t len, unsigned r);
// Bytes Encode writes for a payload of `len` (at most kMaxPayload).
std::size_t EncodedSize(std::size_t len, unsigned r, bool pad = true);

// Writes one frame of `payload` (at most kMaxPayload bytes), masked, and when
// `pad` and the payload is short the padding frame after it (zero bytes).
// `out` must hold EncodedSize(payload.size(), r, pad). Returns bytes written.
std::size_t Encode(std::span<std::byte> out, std::uint8_t cmd, std::uint8_t id,
                   std::span<const std::byte> payload, unsigned r, bool pad = true);

}  // namespace tunnel::frame
