// The account protocol's encodings: the protected login body, raw DEFLATE
// replies, the expiry text and objects of texts. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/crypto.h"

namespace service {

// Decompressed service replies never grow beyond this.
inline constexpr std::size_t kMaxInflated = 16u << 20;

// Raw DEFLATE (RFC 1951, no zlib or gzip wrapper) of a whole reply. None for
// anything but one complete stream, or output beyond `limit`; the reason is
// logged as "LoadServerlist read:" and the error text.
std::optional<std::string> gzdeflate(std::span<const std::uint8_t> data,
                                     std::size_t limit = kMaxInflated);
inline std::optional<std::string> gzdeflate(std::string_view data,
                                            std::size_t limit = kMaxInflated) {
  return gzdeflate(util::AsBytes(data), limit);
}

// MD5(text) ‖ iv ‖ AES-256-CFB(text) under the key derived from that digest:
// the login body and the content of user.token.
std::string SealWithDigest(std::string_view text, std::span<const std::uint8_t, 16> iv);
// The same with a random IV.
std::string SealWithDigest(std::string_view text);

// The subscription end for the user: Unix seconds as "2025-03-01 08:00:00"
// in UTC+8 followed by "(N天后)", N whole days from `now` truncated towards
// zero; "0" for anything but a whole decimal number of a four-digit year.
std::string ExpiryText(std::string_view value, std::int64_t now);

// A JSON object whose members are all texts; false for anything else.
bool ParseTextObject(std::string_view text, std::map<std::string, std::string>& out);
// Compact, members in ascending order of their names.
std::string DumpTextObject(const std::map<std::string, std::string>& obj);

}  // namespace service
