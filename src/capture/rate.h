// The throughput estimate of a packet device: bytes per second over windows
// of half a second, read by the device's reader to decide whether to poll.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

namespace vpn {

// Throughput estimate shared by both directions of a device.
class rateJuggler {
 public:
  // Adds n bytes at the monotonic time nowNs (nanoseconds).
  void Update(std::uint64_t n, std::int64_t nowNs);
  void Update(std::uint64_t n);
  std::uint64_t Current() const { return current.load(std::memory_order_relaxed); }
  std::int64_t NextStartTime() const { return nextStartTime.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> current{0};
  std::atomic<std::uint64_t> nextByteCount{0};
  std::atomic<std::int64_t> nextStartTime{0};
  std::atomic<bool> changing{false};
};

// Inline below: the device's reader calls these for every packet and while
// it polls.
namespace detail {
inline constexpr std::int64_t kRateWindowNs = 500'000'000;
__extension__ typedef unsigned __int128 u128;
}  // namespace detail

// Monotonic nanoseconds, the clock of rateJuggler.
inline std::int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

inline void rateJuggler::Update(std::uint64_t n) { Update(n, MonotonicNs()); }

inline void rateJuggler::Update(std::uint64_t n, std::int64_t nowNs) {
  std::uint64_t total = nextByteCount.fetch_add(n) + n;
  std::int64_t period = nowNs - nextStartTime.load();
  if (period < detail::kRateWindowNs) return;
  bool expected = false;
  if (!changing.compare_exchange_strong(expected, true)) return;
  nextStartTime.store(nowNs);
  current.store(static_cast<std::uint64_t>(static_cast<detail::u128>(total) * 1'000'000'000 /
                                           static_cast<std::uint64_t>(period)));
  nextByteCount.store(0);
  changing.store(false);
}

}  // namespace vpn
