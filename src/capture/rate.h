// The throughput estimate of a packet device: bytes per second over windows
// of half a second, read by the device's reader to decide whether to poll.
#pragma once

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

// Monotonic nanoseconds, the clock of rateJuggler.
std::int64_t MonotonicNs();

}  // namespace vpn
