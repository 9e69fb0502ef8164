/*
 * Implements the account protocol's encodings as standalone functions: a raw DEFLATE inflater with
 * an output cap, the digest-keyed AES-CFB sealing of a text, the expiry text for a subscription
 * end, and conversion between JSON objects of strings and a string map. None of them keeps state
 * between calls, and the zlib stream is created and ended within one call.
 */
#include "service/account_codec.h"

#include <openssl/aes.h>
#include <zlib.h>

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "util/log.h"

namespace service {

std::optional<std::string> gzdeflate(std::span<const std::uint8_t> data, std::size_t limit) {
  z_stream zs{};
  // A window of -15 selects raw DEFLATE with a 32 KiB window, so data with a zlib or gzip header
  // fails as corrupt input.
  if (inflateInit2(&zs, -15) != Z_OK) {
    util::WriteStrLog("LoadServerlist read:", "inflate init failed");
    return std::nullopt;
  }
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  constexpr std::size_t kPiece = 51200;
  int rc = Z_OK;
  std::string why;
  // Output grows one piece at a time, and each pass shrinks it to the bytes actually produced: a
  // reply that inflates to 100 bytes leaves out at 100 bytes, not 51200.
  for (;;) {
    std::size_t had = out.size();
    out.resize(had + kPiece);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    zs.avail_out = kPiece;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(had + (kPiece - zs.avail_out));
    // The cap is checked after each piece, so up to kPiece bytes beyond limit may be inflated
    // before the stop.
    if (out.size() > limit) {
      why = "decompressed data exceeds " + std::to_string(limit) + " bytes";
      break;
    }
    if (rc == Z_STREAM_END) break;
    // Input used up while output room remains means the stream ended before its end marker, and
    // Z_BUF_ERROR means inflate could make no progress; both count as a truncated stream.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      why = "unexpected EOF";
      break;
    }
    if (rc != Z_OK) {
      why = std::string("flate: ") + (zs.msg ? zs.msg : "corrupt input");
      break;
    }
  }
  inflateEnd(&zs);
  // Every break other than the end marker carries a reason. Bytes left after the end marker are
  // ignored.
  if (rc != Z_STREAM_END || !why.empty()) {
    util::WriteStrLog("LoadServerlist read:", why.empty() ? "unexpected EOF" : why);
    return std::nullopt;
  }
  return out;
}

std::string SealWithDigest(std::string_view text, std::span<const std::uint8_t, 16> iv) {
  auto digest = util::MD5Sum(text);
  util::Bytes key = util::EVPBytesToKey(digest, 32);
  AES_KEY aes;
  AES_set_encrypt_key(key.data(), 256, &aes);
  // Bytes 0–15 hold the digest and 16–31 the IV, followed by the ciphertext, which CFB keeps the
  // same length as the text. A 10-byte text therefore gives 42 bytes.
  std::string out(32 + text.size(), '\0');
  std::copy(digest.begin(), digest.end(), out.begin());
  std::copy(iv.begin(), iv.end(), out.begin() + 16);
  std::uint8_t ivec[16];
  std::copy(iv.begin(), iv.end(), ivec);
  // num is the offset inside the CFB block. Encrypting from a copy of the IV with num at 0 leaves
  // the caller's IV unchanged.
  int num = 0;
  AES_cfb128_encrypt(reinterpret_cast<const std::uint8_t*>(text.data()),
                     reinterpret_cast<std::uint8_t*>(out.data() + 32), text.size(), &aes, ivec,
                     &num, AES_ENCRYPT);
  return out;
}

std::string SealWithDigest(std::string_view text) {
  auto iv = util::RandomBytes(16);
  return SealWithDigest(text, std::span<const std::uint8_t, 16>(iv.data(), 16));
}

std::string ExpiryText(std::string_view value, std::int64_t now) {
  // 9999-12-31 23:59:59 in UTC+8.
  constexpr std::int64_t kLast = 253402300799LL - 8 * 3600;
  std::int64_t t = 0;
  // from_chars rejects a leading '+' or space, and the end check rejects any trailing byte.
  // Together with the range test, "", "12a" and "-5" all give "0".
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), t);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || t < 0 ||
      t > kLast)
    return "0";
  // Adding eight hours and formatting with gmtime_r prints UTC+8 wall time whatever the machine's
  // time zone is, so 0 becomes 1970-01-01 08:00:00.
  std::time_t shifted = static_cast<std::time_t>(t + 8 * 3600);
  std::tm tm{};
  ::gmtime_r(&shifted, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Integer division truncates towards zero, so 1.5 days ahead shows 1 and 1.5 days past shows -1.
  return std::string(buf) + "(" + std::to_string((t - now) / 86400) + "天后)";
}

bool ParseTextObject(std::string_view text, std::map<std::string, std::string>& out) {
  // Parsing without exceptions yields a discarded value for malformed text. out is replaced only
  // after every member has proved to be a string, so a failure leaves it untouched.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  std::map<std::string, std::string> m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return false;
    m[it.key()] = it.value().get<std::string>();
  }
  out = std::move(m);
  return true;
}

std::string DumpTextObject(const std::map<std::string, std::string>& obj) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : obj) j[k] = v;
  // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing, so any stored bytes
  // can be dumped.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace service
