// Giving freed heap memory back to the system after a crowd of connections.
#pragma once

#include <cstddef>

namespace util {

// The allocator keeps what thousands of connections freed in its arenas for
// reuse, so the resident set stays near its peak after they have gone. This
// decides when a trim is worth its walk over the heap: when the number of
// live connections has fallen to an eighth of a peak of at least kMinPeak
// since the last trim. Each trim starts a new peak, so a crowd that drains
// slowly is trimmed a few times on the way down, and what is left untrimmed
// is what fewer than kMinPeak connections used. Not thread-safe.
class CrowdTrim {
 public:
  static constexpr std::size_t kMinPeak = 64;
  // `live` after an open or a close; true when a trim is due now.
  bool Note(std::size_t live) {
    if (live > peak_) {
      peak_ = live;
      return false;
    }
    if (peak_ < kMinPeak || live > peak_ / 8) return false;
    peak_ = live;
    return true;
  }

 private:
  std::size_t peak_ = 0;
};

// Returns the free memory of every heap arena to the system (malloc_trim),
// on the runtime's blocking pool; one trim at a time, a request while one
// runs is dropped.
void TrimHeapSoon();

}  // namespace util
