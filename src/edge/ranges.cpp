/*
 * Turns range text into inclusive 32-bit IPv4 ranges and cuts them into chunks of at most 256
 * addresses, each on a multiple of 256 from its range's first address. ParseRanges takes every
 * address/prefix pair found in free text. ChunkOrder numbers the chunks across all ranges and maps
 * each position through a keyed permutation, so workers can claim chunks by index in a seeded
 * random order without building a list. MakeChunks builds the same chunks as a sorted list, and
 * Ipv4Text and BeginsWithDottedQuad handle the dotted form.
 */
#include "edge/ranges.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <map>

#include "core/address.h"

namespace cdnIp {
namespace {

namespace asio = boost::asio;

const RE2& blockPattern() {
  static const RE2 re("(\\d[^/]+)/(\\d+)");
  return re;
}

const RE2& dottedQuadPattern() {
  static const RE2 re("^\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}");
  return re;
}

// The address as a 32-bit value when it is IPv4, dotted or IPv4-mapped.
bool parseV4(std::string_view text, std::uint32_t& out) {
  auto ip = core::ParseIp(text);
  if (!ip) return false;
  auto v4 = core::Unmapped(*ip);
  if (!v4.is_v4()) return false;
  out = v4.to_v4().to_uint();
  return true;
}

}  // namespace

std::vector<IpRange> ParseRanges(std::string_view text) {
  std::vector<IpRange> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece addr, prefix;
  // Each match is a digit-led text, a slash and digits; a match whose address or prefix fails the
  // checks below is skipped.
  while (RE2::FindAndConsume(&input, blockPattern(), &addr, &prefix)) {
    std::uint32_t first = 0;
    if (!parseV4(std::string_view(addr.data(), addr.size()), first)) continue;
    unsigned bits = 0;
    auto [p, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
    if (ec != std::errc() || p != prefix.data() + prefix.size() || bits > 32) continue;
    std::uint64_t last = std::uint64_t(first) + (std::uint64_t(1) << (32 - bits)) - 1;
    out.push_back({first, static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFFu))});
  }
  return out;
}

bool BeginsWithDottedQuad(std::string_view text) {
  // The ^ anchor makes only the start of the text count.
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), dottedQuadPattern());
}

std::vector<Chunk> MakeChunks(const std::vector<IpRange>& ranges) {
  std::map<std::uint32_t, Chunk> byFirst;
  for (const auto& r : ranges) {
    if (r.last < r.first) continue;
    std::uint64_t b = r.first;
    // Example: a range 0 to 599 yields 0–255, 256–511 and 512–599; a later range with a chunk at
    // the same first address replaces the earlier chunk.
    while (b + 255 < r.last) {
      byFirst[static_cast<std::uint32_t>(b)] = {static_cast<std::uint32_t>(b),
                                                static_cast<std::uint32_t>(b + 255)};
      b += 256;
    }
    byFirst[static_cast<std::uint32_t>(b)] = {static_cast<std::uint32_t>(b), r.last};
  }
  std::vector<Chunk> out;
  out.reserve(byFirst.size());
  for (const auto& [first, c] : byFirst) out.push_back(c);
  return out;
}

namespace {

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

ChunkOrder::ChunkOrder(std::vector<IpRange> ranges, std::uint64_t seed) {
  for (const auto& r : ranges) {
    if (r.last < r.first) continue;
    ranges_.push_back(r);
    // Chunks per range: 600 addresses give 599/256+1 = 3; ends_ holds the running totals.
    total_ += (std::uint64_t(r.last) - r.first) / 256 + 1;
    ends_.push_back(total_);
  }
  // Chunks of different ranges can share a first address only where ranges
  // overlap; most lists have none, and then no chunk needs the check.
  std::vector<IpRange> sorted = ranges_;
  std::sort(sorted.begin(), sorted.end(),
            [](const IpRange& a, const IpRange& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < sorted.size() && !overlapping_; ++i) {
    // After sorting by first address, a range starting at or before the previous range's last
    // address marks an overlap.
    overlapping_ = sorted[i].first <= sorted[i - 1].last;
  }
  // A Feistel network over the smallest even power of two holding every
  // position: a bijection, walked until it lands below the total.
  unsigned bits = 0;
  while (bits < 64 && (std::uint64_t(1) << bits) < total_) ++bits;
  // Example: 1000 chunks need 10 bits, halves of 5 and a domain of 1024; 2000 chunks need 11 bits,
  // halves of 6 and a domain of 4096.
  halfBits_ = (bits + 1) / 2;
  // Each key mixes the previous value plus a constant, so one 64-bit seed fixes the whole order.
  for (auto& k : keys_) k = seed = mix(seed + 0x9e3779b97f4a7c15ULL);
}

std::uint64_t ChunkOrder::permute(std::uint64_t i) const {
  // With zero or one chunk, position 0 maps to itself.
  if (total_ <= 1) return i;
  const std::uint64_t mask = (std::uint64_t(1) << halfBits_) - 1;
  // The rounds are a bijection on the domain, so re-applying them to an out-of-range result ends
  // below total_; with 3 chunks in a domain of 4, a position mapped to 3 is permuted again.
  do {
    std::uint64_t left = i >> halfBits_, right = i & mask;
    for (auto k : keys_) {
      std::uint64_t next = left ^ (mix(right ^ k) & mask);
      left = right;
      right = next;
    }
    i = (left << halfBits_) | right;
  } while (i >= total_);
  return i;
}

bool ChunkOrder::At(std::uint64_t position, Chunk& out) const {
  if (position >= total_) return false;
  std::uint64_t n = permute(position);
  // upper_bound finds the first range whose running total exceeds n: with ends {3, 5}, n = 3 is
  // chunk 0 of the second range.
  std::size_t ri =
      static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), n) - ends_.begin());
  const IpRange& r = ranges_[ri];
  std::uint64_t j = n - (ri == 0 ? 0 : ends_[ri - 1]);
  std::uint64_t first = r.first + j * 256;
  out = {static_cast<std::uint32_t>(first),
         static_cast<std::uint32_t>(std::min<std::uint64_t>(first + 255, r.last))};
  if (!overlapping_) return true;
  // As in MakeChunks, where a later range's chunk at the same first address wins, this chunk is
  // dropped when a later range aligns a chunk at its first address.
  for (std::size_t later = ri + 1; later < ranges_.size(); ++later) {
    const IpRange& o = ranges_[later];
    if (out.first >= o.first && out.first <= o.last && (out.first - o.first) % 256 == 0)
      return false;
  }
  return true;
}

std::string Ipv4Text(std::uint32_t a) {
  // Most significant byte first: 0x01020304 gives 1.2.3.4.
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

}  // namespace cdnIp
