// The tunnel's frame decoding over arbitrary bytes: every whole frame found
// unmasks and encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tunnel/frame.h"
#include "tunnel/upgrade_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  // The upgrade answer's head, as the client reads it.
  std::size_t head = tunnel::FindHeadEnd(in);
  if (head != std::string_view::npos) {
    tunnel::IsSwitchingProtocols({reinterpret_cast<const char*>(data), head});
  }
  std::vector<std::byte> out(tunnel::frame::kMaxEncoded);
  while (!in.empty()) {
    auto d = tunnel::frame::Decode(in);
    if (!d.Complete) break;
    std::vector<std::byte> payload(in.begin() + 4, in.begin() + static_cast<long>(d.Size));
    tunnel::frame::Mask(payload, d.H.Len);
    std::size_t n = tunnel::frame::Encode(out, d.H.Cmd, d.H.Id, payload, 0, false);
    if (n != d.Size || std::memcmp(out.data(), in.data(), n) != 0) std::abort();
    in = in.subspan(d.Size);
  }
  return 0;
}
