// The packet device that the TUN mode reads and writes: one whole IP packet
// per call.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

namespace vpn {

using IoResult = std::pair<std::size_t, std::error_code>;

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // Blocks until one packet is there and copies it (cut to the buffer).
  virtual IoResult Read(std::span<std::byte> buf) = 0;
  // Hands one packet to the system.
  virtual IoResult Write(std::span<const std::byte> packet) = 0;
  // Idempotent; later calls of Read and Write fail with core::Errc::closed.
  virtual std::error_code Close() = 0;
};

using PacketDevicePtr = std::shared_ptr<PacketDevice>;

}  // namespace vpn
