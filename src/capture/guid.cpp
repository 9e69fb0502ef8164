/*
 * Makes random version 4 GUIDs and keeps one between runs as a JSON object with unsigned fields
 * Data1, Data2, Data3 and an eight-number Data4 array. ReadGuid writes to its output only after
 * every field is present, in range and not all zero; WriteGuid replaces the file atomically with
 * owner-only mode 0600.
 */
#include "capture/guid.h"

#include <limits>

#include "util/crypto.h"
#include "util/json_file.h"

namespace vpn {
namespace {

// False, with out untouched, when the key is missing, is not an unsigned number, or exceeds T's
// maximum: a Data2 of 70000 fails against 65535.
template <typename T>
bool readUnsigned(const util::Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return false;
  auto v = it->get<std::uint64_t>();
  if (v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

}  // namespace

bool GUID::IsZero() const {
  return Data1 == 0 && Data2 == 0 && Data3 == 0 && Data4 == std::array<std::uint8_t, 8>{};
}

GUID NewGuid() {
  auto b = util::RandomBytes(16);
  GUID g;
  g.Data1 = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
  g.Data2 = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
  // Keeps the low 12 bits and sets the top four to 0100: bytes 0xab, 0xcd give 0x4bcd.
  g.Data3 = static_cast<std::uint16_t>(((b[6] << 8 | b[7]) & 0x0fff) | 0x4000);
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  // Sets the top two bits to 10, the RFC 4122 variant.
  g.Data4[0] = static_cast<std::uint8_t>((g.Data4[0] & 0x3f) | 0x80);
  return g;
}

bool ReadGuid(const std::string& path, GUID& out) {
  std::string text;
  util::Json j;
  // A set error from reading or parsing counts as failure, as does JSON that is not an object.
  if (util::ReadFile(path, text) || util::ParseJson(text, j) || !j.is_object()) return false;
  GUID g;
  if (!readUnsigned(j, "Data1", g.Data1) || !readUnsigned(j, "Data2", g.Data2) ||
      !readUnsigned(j, "Data3", g.Data3)) {
    return false;
  }
  auto d4 = j.find("Data4");
  if (d4 == j.end() || !d4->is_array() || d4->size() != 8) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& v = (*d4)[i];
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) return false;
    g.Data4[i] = static_cast<std::uint8_t>(v.get<std::uint64_t>());
  }
  if (g.IsZero()) return false;
  out = g;
  return true;
}

std::error_code WriteGuid(const std::string& path, const GUID& guid) {
  util::Json j = util::Json::object();
  j["Data1"] = guid.Data1;
  j["Data2"] = guid.Data2;
  j["Data3"] = guid.Data3;
  j["Data4"] = util::Json::array();
  for (auto b : guid.Data4) j["Data4"].push_back(b);
  return util::WriteFileAtomic(path, j.dump(), 0600);
}

}  // namespace vpn
