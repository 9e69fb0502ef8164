/*
 * Keeps a bytes-per-second estimate: Update adds bytes to the current window, and once half a
 * second has passed since that window began, one caller turns it into a rate and starts a new
 * window.
 */
#include "capture/rate.h"

#include <time.h>

namespace vpn {
namespace {

constexpr std::int64_t kRateWindowNs = 500'000'000;

__extension__ typedef unsigned __int128 u128;

}  // namespace

std::int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void rateJuggler::Update(std::uint64_t n) { Update(n, MonotonicNs()); }

void rateJuggler::Update(std::uint64_t n, std::int64_t nowNs) {
  std::uint64_t total = nextByteCount.fetch_add(n) + n;
  std::int64_t period = nowNs - nextStartTime.load();
  if (period < kRateWindowNs) return;
  bool expected = false;
  if (!changing.compare_exchange_strong(expected, true)) return;
  nextStartTime.store(nowNs);
  // The u128 product keeps total * 1e9 from overflowing 64 bits; 1,000,000 bytes over 500,000,000
  // ns gives 2,000,000 bytes per second.
  current.store(static_cast<std::uint64_t>(static_cast<u128>(total) * 1'000'000'000 /
                                           static_cast<std::uint64_t>(period)));
  nextByteCount.store(0);
  changing.store(false);
}

}  // namespace vpn
