// IPv4 address ranges of the edge providers: the range text, range files and
// the chunks a probe cycle walks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cdnIp {

// Addresses in host order, first ≤ last.
struct IpRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool operator==(const IpRange&) const = default;
};

extern const std::string_view kCloudflareRanges;
extern const std::string_view kCloudfrontRanges;

// Every match of (\d[^/]+)/(\d+) in the text is one CIDR block, in text order.
// The address is not masked: 10.0.0.5/30 is 10.0.0.5 to 10.0.0.8. A match
// whose address is not IPv4 (dotted or IPv4-mapped) or whose prefix exceeds 32
// counts for nothing; a block that would run past 255.255.255.255 ends there.
std::vector<IpRange> ParseRanges(std::string_view text);

// True when the text begins with a dotted quad.
bool BeginsWithDottedQuad(std::string_view text);

// Reads a range file into `text` when it begins with a dotted quad (logs
// "load ip from:"). A file that does not is deleted (logs "加载错误,删除文件:")
// and `text` is left alone, as it is when the file cannot be read.
bool loadIpFromFile(const std::string& path, std::string& text);

// Up to 256 addresses walked by one worker.
using Chunk = IpRange;

// Cuts ranges into chunks of at most 256 addresses, keyed by their first
// address (a later chunk with the same first address replaces the earlier),
// in ascending order of that address.
std::vector<Chunk> MakeChunks(const std::vector<IpRange>& ranges);

// The chunks of a range list in a random order, cut only when asked for: a
// list holding 0.0.0.0/0 has 16.7 million chunks, far more than a cycle
// walks, and none of them is kept. The chunks are those of MakeChunks; the
// order is a random permutation drawn from the seed.
class ChunkOrder {
 public:
  ChunkOrder(std::vector<IpRange> ranges, std::uint64_t seed);
  // Positions in the order. A position may hold no chunk (see At).
  std::uint64_t Size() const { return total_; }
  // The chunk at a position below Size(); false when that position's chunk
  // is replaced by a later range's chunk with the same first address.
  bool At(std::uint64_t position, Chunk& out) const;

 private:
  std::uint64_t permute(std::uint64_t i) const;

  std::vector<IpRange> ranges_;
  std::vector<std::uint64_t> ends_;  // chunks up to and including range i
  std::uint64_t total_ = 0;
  bool overlapping_ = false;
  unsigned halfBits_ = 0;
  std::uint64_t keys_[4] = {};
};

// The k-th address a walk of the chunk probes when its random start is r:
// every address once, from first + (r + 1) mod size, wrapping at the end.
inline std::uint32_t ChunkAddress(const Chunk& c, std::uint32_t r, std::uint32_t k) {
  std::uint64_t size = std::uint64_t(c.last) - c.first + 1;
  return static_cast<std::uint32_t>(c.first + (std::uint64_t(r) + 1 + k) % size);
}

// "1.2.3.4"
std::string Ipv4Text(std::uint32_t a);

}  // namespace cdnIp
