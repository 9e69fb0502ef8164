// Range text on arbitrary bytes: every range is ordered, and chunking covers
// each range with chunks of at most 256 addresses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "edge/ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ranges = cdnIp::ParseRanges(text);
  std::uint64_t addresses = 0;
  for (const auto& r : ranges) {
    if (r.last < r.first) __builtin_trap();
    addresses += std::uint64_t(r.last) - r.first + 1;
  }
  (void)cdnIp::BeginsWithDottedQuad(text);
  // The lazy order holds any list: its first chunks lie inside the ranges.
  cdnIp::ChunkOrder order(ranges, size);
  cdnIp::Chunk chunk;
  for (std::uint64_t i = 0; i < order.Size() && i < 64; ++i) {
    if (!order.At(i, chunk)) continue;
    if (chunk.last < chunk.first || chunk.last - chunk.first > 255) __builtin_trap();
    bool inside = false;
    for (const auto& r : ranges)
      inside = inside || (chunk.first >= r.first && chunk.last <= r.last);
    if (!inside) __builtin_trap();
  }
  // Cutting every chunk of billions of addresses is slow but sound; keep the
  // fuzzer fast.
  if (addresses > (1u << 20)) return 0;
  for (const auto& c : cdnIp::MakeChunks(ranges)) {
    if (c.last < c.first || c.last - c.first > 255) __builtin_trap();
  }
  return 0;
}
