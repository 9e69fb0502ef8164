// A session's read side over a server's byte stream cut into arbitrary reads:
// the upgrade answer read as a new session reads it, then the frame stream
// behind it cut by the session's reader. Whatever the cuts, the frames that
// come out are those of the whole stream decoded at once, and no read or
// write leaves the session's buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "tunnel/frame.h"
#include "tunnel/frame_reader.h"
#include "tunnel/upgrade_head.h"

namespace {

// The tunnel pool's buffer size.
constexpr std::size_t kBufSize = 65600;

// The server side of the connection: hands out the stream in reads of
// random sizes, never more than asked.
struct Peer {
  std::span<const std::byte> rest;
  std::minstd_rand rng;
  std::size_t maxRead;
  // 0 at the end of the stream.
  std::size_t Read(std::span<std::byte> into) {
    std::size_t n = std::min({into.size(), rest.size(), 1 + rng() % maxRead});
    std::memcpy(into.data(), rest.data(), n);
    rest = rest.subspan(n);
    return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses how the stream is cut: short reads or long ones.
  Peer peer{std::span(reinterpret_cast<const std::byte*>(data) + 1, size - 1),
            std::minstd_rand(data[0] | 1u), (data[0] & 1) != 0 ? 7u : kBufSize};
  std::vector<std::byte> buf(kBufSize);

  // A stream that starts like an HTTP answer is read as a new session reads
  // the upgrade answer: until a head ends, the buffer's contents then handed
  // to the session's reader.
  std::size_t begin = 0, end = 0;
  if (peer.rest.size() >= 5 && std::memcmp(peer.rest.data(), "HTTP/", 5) == 0) {
    std::size_t head = std::string_view::npos;
    for (;;) {
      std::size_t n = peer.Read(std::span(buf).subspan(end));
      if (n == 0) return 0;
      end += n;
      head = tunnel::FindHeadEnd(std::span(buf).first(end));
      if (head != std::string_view::npos && head > 4) break;
      if (end >= buf.size()) return 0;
    }
    if (head > end) std::abort();
    if (!tunnel::IsSwitchingProtocols({reinterpret_cast<const char*>(buf.data()), head})) return 0;
    begin = head;
  }

  // What the reader must produce: the rest of the stream decoded at once.
  std::vector<std::byte> stream(buf.begin() + static_cast<long>(begin),
                                buf.begin() + static_cast<long>(end));
  stream.insert(stream.end(), peer.rest.begin(), peer.rest.end());

  tunnel::FrameReader rd(buf, begin, end);
  auto fill = [&](std::size_t need) {
    while (rd.Buffered() < need) {
      auto room = rd.Room(need);
      if (room.empty() || room.data() < buf.data() ||
          room.data() + room.size() > buf.data() + buf.size())
        std::abort();
      std::size_t n = peer.Read(room);
      if (n == 0) return false;
      rd.Filled(n);
    }
    return true;
  };
  std::span<const std::byte> want(stream);
  for (;;) {
    if (!fill(tunnel::frame::kHeaderSize)) break;
    const auto h = rd.Header();
    if (h.Len != 0 && rd.Buffered() < tunnel::frame::kHeaderSize + h.Len &&
        !fill(tunnel::frame::kHeaderSize + h.Len)) {
      break;
    }
    auto d = tunnel::frame::Decode(want);
    if (!d.Complete || d.H.Cmd != h.Cmd || d.H.Id != h.Id || d.H.Len != h.Len) std::abort();
    std::vector<std::byte> payload(want.begin() + 4, want.begin() + static_cast<long>(d.Size));
    if (h.Id != tunnel::frame::kPadId) tunnel::frame::Mask(payload, h.Len);
    auto got = rd.Take(h);
    if (got.size() != payload.size() || !std::equal(got.begin(), got.end(), payload.begin()))
      std::abort();
    want = want.subspan(d.Size);
  }
  // Only an incomplete frame may be left.
  if (tunnel::frame::Decode(want).Complete) std::abort();
  return 0;
}
