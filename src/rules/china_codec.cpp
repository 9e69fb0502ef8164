// The domestic lists on disk and on the wire: pure functions, no I/O.
#include <zlib.h>

#include <charconv>

#include "rules/china.h"
#include "util/json_file.h"

namespace rules {
namespace {

// Collects JSON numbers as their text, so that 128-bit values survive.
class Rows6Sax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Rows6Sax(ChinaTable6& out) : out_(out) {}
  bool null() override { return fail(); }
  bool boolean(bool) override { return fail(); }
  bool number_integer(number_integer_t v) override { return number(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(std::to_string(v)); }
  // A value above 64 bits arrives as a float, and its source text is kept so that ParseUint128
  // reads the exact digits. Forms such as 1.5 or 1e3, and negative integers, fail there.
  bool number_float(number_float_t, const string_t& s) override { return number(s); }
  bool string(string_t&) override { return fail(); }
  bool binary(binary_t&) override { return fail(); }
  // Only objects directly inside the top-level array are rows (depth 1 before the increment); each
  // one clears the row and the set of keys seen.
  bool start_object(std::size_t) override {
    if (depth_++ != 1) return fail();
    row_ = {};
    seen_ = 0;
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    // Bits 1, 2 and 4 of seen_ mark S, E and C, so an object missing any of them fails the whole
    // parse.
    if (seen_ != 7) return fail();
    out_.push_back(row_);
    return true;
  }
  // Only the outer array is allowed; an array inside a row fails. An empty outer array decodes to
  // an empty table.
  bool start_array(std::size_t) override { return depth_++ == 0 ? true : fail(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool fail() { return false; }
  bool number(const std::string& text) {
    if (depth_ != 2) return fail();
    uint128 v = 0;
    if (!ParseUint128(text, v)) return fail();
    // A number under any other key is accepted and dropped; a string value under any key fails.
    if (key_ == "S") {
      row_.S = v;
      seen_ |= 1;
    } else if (key_ == "E") {
      row_.E = v;
      seen_ |= 2;
    } else if (key_ == "C") {
      if (v > 255) return fail();
      row_.C = static_cast<std::uint8_t>(v);
      seen_ |= 4;
    }
    return true;
  }

  ChinaTable6& out_;
  ChinaRow6 row_;
  std::string key_;
  int depth_ = 0;
  int seen_ = 0;
};

}  // namespace

bool ParseUint128(std::string_view text, uint128& out) {
  // 2^128-1 has 39 digits, so longer text cannot fit; leading zeros count toward that length.
  if (text.empty() || text.size() > 39) return false;
  uint128 v = 0;
  const uint128 max = ~uint128(0);
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // v*10+d fits only while v <= (max-d)/10, so the digit that would carry past 128 bits is
    // rejected.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

std::string FormatUint128(uint128 v) {
  if (v == 0) return "0";
  char buf[40];
  // Digits are written backwards from the end of the buffer; 40 bytes hold the 39 digits of the
  // largest value. For example, 120 fills the last three bytes with '1', '2', '0'.
  int i = 40;
  while (v > 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, buf + 40);
}

// Produces the object form that DecodeChina6File reads back, not the three-text rows of the
// download.
std::string EncodeChina6(const ChinaTable6& t) {
  std::string s = "[";
  for (const auto& r : t) {
    if (s.size() > 1) s += ',';
    s += "{\"S\":" + FormatUint128(r.S) + ",\"E\":" + FormatUint128(r.E) +
         ",\"C\":" + std::to_string(r.C) + "}";
  }
  return s + "]";
}

bool DecodeChina6File(std::string_view json, ChinaTable6& out) {
  ChinaTable6 t;
  Rows6Sax sax(t);
  if (!nlohmann::json::sax_parse(json, &sax)) return false;
  out = std::move(t);
  return true;
}

bool DecodeChina6Download(std::string_view json, ChinaTable6& out, std::string& error) {
  util::Json j;
  if (util::ParseJson(json, j) || !j.is_array()) {
    error = "invalid JSON";
    return false;
  }
  ChinaTable6 t;
  t.reserve(j.size());
  for (const auto& row : j) {
    if (!row.is_array() || row.size() != 3 || !row[0].is_string() || !row[1].is_string() ||
        !row[2].is_string()) {
      error = "a row is not three texts";
      return false;
    }
    ChinaRow6 r;
    // A row whose range does not parse is left out; the list never holds one.
    if (!ParseUint128(row[0].get<std::string>(), r.S) ||
        !ParseUint128(row[1].get<std::string>(), r.E)) {
      continue;
    }
    auto c = row[2].get<std::string>();
    unsigned cls = 0;
    auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), cls);
    // The class must be whole decimal text; "5x" or "" gives 0.
    r.C = (ec == std::errc() && p == c.data() + c.size()) ? static_cast<std::uint8_t>(cls) : 0;
    t.push_back(r);
  }
  out = std::move(t);
  return true;
}

bool ZlibInflate(std::string_view in, std::string& out, std::string& stage, std::string& error,
                 std::size_t limit) {
  // RFC 1950 header: compression method 8 in the low nibble of the first byte, and the two bytes
  // read as one big-endian number must be a multiple of 31.
  if (in.size() < 2 || (static_cast<unsigned char>(in[0]) & 0x0f) != 8 ||
      ((static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1])) % 31 != 0) {
    stage = "header";
    error = "zlib: invalid header";
    return false;
  }
  z_stream zs{};
  // 15 window bits selects the zlib wrapper that the header check expects.
  if (inflateInit2(&zs, 15) != Z_OK) {
    stage = "header";
    error = "zlib: init failed";
    return false;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string result;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    result.append(buf, sizeof buf - zs.avail_out);
    // A small download must not grow without bound once inflated.
    if (result.size() > limit) {
      inflateEnd(&zs);
      stage = "read";
      error = "zlib: inflated data exceeds " + std::to_string(limit) + " bytes";
      return false;
    }
  } while (rc != Z_STREAM_END && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  // Any stop other than the stream's end fails. A data error reports zlib's message; anything else
  // reports the EOF text.
  if (rc != Z_STREAM_END) {
    stage = "read";
    error = rc == Z_DATA_ERROR ? std::string("zlib: ") + (zs.msg ? zs.msg : "invalid data")
                               : "unexpected EOF";
    return false;
  }
  out = std::move(result);
  return true;
}

}  // namespace rules
