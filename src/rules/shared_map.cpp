/*
 * Supplies the keyed hash that sharedMap uses to pick a shard. The seed is drawn once per process
 * from getrandom, or from std::random_device when that call fails. The hash runs over eight-byte
 * words with the length mixed in.
 */
#include "rules/shared_map.h"

#include <sys/random.h>

#include <cstring>
#include <random>

namespace rules {
namespace {

constexpr std::uint64_t kMul1 = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kMul2 = 0xD6E8FEB86659FD93ull;

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 32;
  x *= kMul2;
  x ^= x >> 29;
  x *= kMul1;
  x ^= x >> 32;
  return x;
}

std::uint64_t drawSeed() {
  std::uint64_t s = 0;
  if (::getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s)) {
    std::random_device rd;
    s = (std::uint64_t(rd()) << 32) ^ rd();
  }
  return s;
}

}  // namespace

std::uint64_t HashSeed() {
  static const std::uint64_t seed = drawSeed();
  return seed;
}

std::uint64_t HashKey(std::string_view s, std::uint64_t seed) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t h = seed ^ (n * kMul1);
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ mix(w ^ seed)) * kMul1;
    h = (h << 27) | (h >> 37);
    p += 8;
    n -= 8;
  }
  // The last 1 to 7 bytes are zero-padded and their count mixed in, so a tail and the same tail
  // with trailing zero bytes hash apart.
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ mix(w ^ seed ^ n)) * kMul1;
  }
  return mix(h ^ seed);
}

}  // namespace rules
