// The adapter identity remembered in voxtera.guid between runs of TUN mode.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <system_error>

namespace vpn {

// The adapter identity remembered in voxtera.guid, in the Windows GUID field
// order. Linux interfaces have no such identity: it is kept so that the file
// and the start sequence stay the same on every system.
struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::array<std::uint8_t, 8> Data4{};
  bool IsZero() const;
  bool operator==(const GUID&) const = default;
};

// A random (version 4) GUID.
GUID NewGuid();
// Reads the remembered GUID; false when the file is missing, unreadable,
// malformed or all zero (nothing remembered).
bool ReadGuid(const std::string& path, GUID& out);
std::error_code WriteGuid(const std::string& path, const GUID& guid);

}  // namespace vpn
