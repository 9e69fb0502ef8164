// Per-user protection of secrets kept in the data directory (the remembered
// password, the session token). The key lives outside the data directory, in
// the user's home as the password database names it, readable only by the
// user; a copied data directory is useless to anyone else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Protected values begin with this marker, then standard Base64 of
// nonce ‖ AES-256-GCM ciphertext ‖ tag.
inline constexpr std::string_view kProtectedMarker = "vxp1:";

// Encrypts `data` under the per-user key, bound to `purpose` (the field or
// file it is stored in, so a value cannot be moved to another place). Empty
// when the key cannot be read or created.
std::string Protect(std::span<const std::uint8_t> data, std::string_view purpose);
inline std::string Protect(std::string_view data, std::string_view purpose) {
  return Protect({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, purpose);
}

// The plain value of a stored one. A value without the marker was never
// protected and comes back unchanged; a marked value that does not decrypt
// (another user's key, a lost key, damage) gives nullopt — never the stored
// text itself.
std::optional<std::string> Unprotect(std::string_view stored, std::string_view purpose);

// The key file: by default ~/.config/voxtera/user.key of the effective user,
// home from the password database. Tests point it elsewhere.
std::string ProtectionKeyPath();
void SetProtectionKeyPath(std::string path);

}  // namespace platform
