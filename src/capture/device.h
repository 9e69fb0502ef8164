// The packet device that the TUN mode reads and writes: one whole IP packet
// per call, behind a virtio-net header when the device has one.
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
  // Bytes of virtio-net header in front of every packet read and written:
  // 0 for plain packets.
  virtual std::size_t HeaderSize() const { return 0; }
  // The system's interface index, 0 when the device is no system interface.
  virtual int InterfaceIndex() const { return 0; }
};

using PacketDevicePtr = std::shared_ptr<PacketDevice>;

}  // namespace vpn
