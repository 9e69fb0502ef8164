#include "rules/china.h"

#include <zlib.h>

#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "core/published.h"
#include "core/runtime.h"
#include "util/files.h"
#include "util/json_file.h"
#include "util/log.h"
#include "util/process_info.h"

namespace rules {
namespace asio = boost::asio;

namespace {

core::Published<ChinaTable4>& table4() {
  static core::Published<ChinaTable4> t;
  return t;
}
core::Published<ChinaTable6>& table6() {
  static core::Published<ChinaTable6> t;
  return t;
}

constexpr std::size_t kMinRowsFromFile = 11;      // 10 rows or fewer: download now
constexpr std::size_t kMinRowsFromDownload = 20;  // 19 rows or fewer: rejected

bool isLocal(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return a.is_loopback() || a.is_unspecified() || b[0] == 10 ||
         (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool isLocal(const asio::ip::address_v6& a) {
  return a.is_loopback() || a.is_unspecified() || (a.to_bytes()[0] & 0xfe) == 0xfc;
}

// Collects JSON numbers as their text, so that 128-bit values survive.
class Rows6Sax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Rows6Sax(ChinaTable6& out) : out_(out) {}
  bool null() override { return fail(); }
  bool boolean(bool) override { return fail(); }
  bool number_integer(number_integer_t v) override { return number(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override { return number(s); }
  bool string(string_t&) override { return fail(); }
  bool binary(binary_t&) override { return fail(); }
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
    if (seen_ != 7) return fail();
    out_.push_back(row_);
    return true;
  }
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

bool decodeChina4(std::string_view json, ChinaTable4& out) {
  util::Json j;
  if (util::ParseJson(json, j) || !j.is_array()) return false;
  ChinaTable4 t;
  t.reserve(j.size());
  for (const auto& row : j) {
    if (!row.is_array() || row.size() != 3) return false;
    std::uint32_t v[3];
    for (int i = 0; i < 3; ++i) {
      if (!row[i].is_number_unsigned() || row[i].get<std::uint64_t>() > 0xffffffffu) return false;
      v[i] = row[i].get<std::uint32_t>();
    }
    t.push_back({v[0], v[1], v[2]});
  }
  out = std::move(t);
  return true;
}

std::string encodeChina4(const ChinaTable4& t) {
  std::string s = "[";
  for (const auto& r : t) {
    if (s.size() > 1) s += ',';
    s += '[' + std::to_string(r.start) + ',' + std::to_string(r.end) + ',' + std::to_string(r.cls) + ']';
  }
  return s + "]";
}

std::time_t monthlyReference() {
  std::tm now = util::LocalTime(std::time(nullptr));
  return util::MakeLocalTime(now.tm_year + 1900, now.tm_mon + 1, 5);
}

asio::awaitable<void> background(ChinaFetcher fetch, std::string url, std::string path, bool v6) {
  co_await downLoadCip(std::move(fetch), std::move(url), std::move(path), v6);
}

}  // namespace

std::uint8_t IpIsChina(const asio::ip::address& ip) {
  if (ip.is_v4() || ip.to_v6().is_v4_mapped()) {
    auto v4 = ip.is_v4() ? ip.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    if (isLocal(v4)) return kClassLocal;
    std::uint32_t v = v4.to_uint();
    auto t = table4().Load();
    std::ptrdiff_t lo = 0, hi = static_cast<std::ptrdiff_t>(t->size()) - 1;
    while (lo <= hi) {
      auto mid = (lo + hi) / 2;
      const auto& r = (*t)[static_cast<std::size_t>(mid)];
      if (v < r.start) {
        hi = mid - 1;
      } else if (v <= r.end) {
        return r.cls == 0 ? kClassDomesticDefault : static_cast<std::uint8_t>(r.cls);
      } else {
        lo = mid + 1;
      }
    }
    return kClassForeign;
  }
  auto v6 = ip.to_v6();
  if (isLocal(v6)) return kClassLocal;
  uint128 v = 0;
  for (auto b : v6.to_bytes()) v = (v << 8) | b;
  auto t = table6().Load();
  std::ptrdiff_t lo = 0, hi = static_cast<std::ptrdiff_t>(t->size()) - 1;
  while (lo <= hi) {
    auto mid = (lo + hi) / 2;
    const auto& r = (*t)[static_cast<std::size_t>(mid)];
    if (v < r.S) {
      hi = mid - 1;
    } else if (v <= r.E) {
      return r.C;
    } else {
      lo = mid + 1;
    }
  }
  return kClassForeign;
}

std::shared_ptr<const ChinaTable4> ChinaTable4Now() { return table4().Load(); }
std::shared_ptr<const ChinaTable6> ChinaTable6Now() { return table6().Load(); }
void InstallChinaTable4(ChinaTable4 t) { table4().Store(std::move(t)); }
void InstallChinaTable6(ChinaTable6 t) { table6().Store(std::move(t)); }

bool ParseUint128(std::string_view text, uint128& out) {
  if (text.empty() || text.size() > 39) return false;
  uint128 v = 0;
  const uint128 max = ~uint128(0);
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

std::string FormatUint128(uint128 v) {
  if (v == 0) return "0";
  char buf[40];
  int i = 40;
  while (v > 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, buf + 40);
}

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
    if (!ParseUint128(row[0].get<std::string>(), r.S) || !ParseUint128(row[1].get<std::string>(), r.E)) {
      continue;
    }
    auto c = row[2].get<std::string>();
    unsigned cls = 0;
    auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), cls);
    r.C = (ec == std::errc() && p == c.data() + c.size()) ? static_cast<std::uint8_t>(cls) : 0;
    t.push_back(r);
  }
  out = std::move(t);
  return true;
}

bool ZlibInflate(std::string_view in, std::string& out, std::string& stage, std::string& error) {
  if (in.size() < 2 || (static_cast<unsigned char>(in[0]) & 0x0f) != 8 ||
      ((static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1])) % 31 != 0) {
    stage = "header";
    error = "zlib: invalid header";
    return false;
  }
  z_stream zs{};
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
  } while (rc != Z_STREAM_END && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    stage = "read";
    error = rc == Z_DATA_ERROR ? std::string("zlib: ") + (zs.msg ? zs.msg : "invalid data")
                               : "unexpected EOF";
    return false;
  }
  out = std::move(result);
  return true;
}

asio::awaitable<bool> downLoadCip(ChinaFetcher fetch, std::string url, std::string path, bool v6) {
  util::WriteStrLog("downLoad china ip");
  FetchResult r = co_await fetch(url);
  if (r.ec) {
    util::WriteStrLog("下载china ip:", r.error.empty() ? r.ec.message() : r.error);
    co_return false;
  }
  std::string json, stage, error;
  if (!ZlibInflate(r.body, json, stage, error)) {
    util::WriteStrLog(stage == "header" ? "china ip gz:" : "china ip read gz:", error);
    co_return false;
  }
  if (!v6) {
    ChinaTable4 t;
    if (!decodeChina4(json, t)) {
      util::WriteStrLog(path, " china ip json err:", "invalid JSON");
      co_return false;
    }
    if (t.size() < kMinRowsFromDownload) {
      util::WriteStrLog(path, " china ip len<20");
      co_return false;
    }
    std::string text = encodeChina4(t);
    InstallChinaTable4(std::move(t));
    util::WriteFileAtomic(path, text, 0777);
  } else {
    ChinaTable6 t;
    if (!DecodeChina6Download(json, t, error)) {
      util::WriteStrLog(path, " china ip json err:", error);
      co_return false;
    }
    if (t.size() < kMinRowsFromDownload) {
      util::WriteStrLog(path, " china ip data err");
      co_return false;
    }
    std::string text = EncodeChina6(t);
    InstallChinaTable6(std::move(t));
    util::WriteFileAtomic(path, text, 0777);
  }
  co_return true;
}

asio::awaitable<void> initChinaCidrs(ChinaFetcher fetch, std::string apiBase) {
  auto ex = co_await asio::this_coro::executor;
  for (bool v6 : {false, true}) {
    std::string path = util::DataPath(v6 ? "china.6.json" : "china.4.json");
    std::string url = apiBase + (v6 ? "ip.china.6.bin" : "ip.china.4.bin");
    std::string text;
    bool decoded = false;
    std::size_t rows = 0;
    if (!util::ReadFile(path, text)) {
      if (v6) {
        ChinaTable6 t;
        if ((decoded = DecodeChina6File(text, t))) {
          rows = t.size();
          InstallChinaTable6(std::move(t));
        }
      } else {
        ChinaTable4 t;
        if ((decoded = decodeChina4(text, t))) {
          rows = t.size();
          InstallChinaTable4(std::move(t));
        }
      }
    }
    if (!decoded || rows < kMinRowsFromFile) {
      co_await downLoadCip(fetch, url, path, v6);
    } else if (util::NeedUpdate(path, monthlyReference())) {
      core::Spawn(ex, background(fetch, url, path, v6));
    }
  }
}

}  // namespace rules
