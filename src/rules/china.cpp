/*
 * Keeps the installed IPv4 and IPv6 domestic tables and answers an address's class by binary
 * search over them. At start-up, each table is loaded from its saved file through loadSaved. When
 * a file is missing, does not decode or is too short, start-up awaits downLoadCip, which fetches a
 * zlib stream, inflates and decodes it, installs the table and rewrites the file. A file due for
 * its monthly refresh is downloaded by a background task instead, and lookups keep the saved table
 * until that task installs a new one.
 */
#include "rules/china.h"

#include <zlib.h>

#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <optional>

#include "core/address.h"
#include "core/published.h"
#include "core/runtime.h"
#include "util/files.h"
#include "util/json_file.h"
#include "util/log.h"
#include "util/process_info.h"

namespace rules {
namespace asio = boost::asio;

namespace {

// Replaced a few times per run, read for every resolved address.
core::Retained<ChinaTable4>& table4() {
  static core::Retained<ChinaTable4> t;
  return t;
}
core::Retained<ChinaTable6>& table6() {
  static core::Retained<ChinaTable6> t;
  return t;
}

// The download bar is higher than the file bar, so a reply with fewer than 20 rows never replaces
// or overwrites a table already in use.
constexpr std::size_t kMinRowsFromFile = 11;      // 10 rows or fewer: download now
constexpr std::size_t kMinRowsFromDownload = 20;  // 19 rows or fewer: rejected

bool isLocal(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return a.is_loopback() || a.is_unspecified() || b[0] == 10 ||
         (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool isLocal(const asio::ip::address_v6& a) {
  // fc00::/7: masking with 0xfe makes a first byte of 0xfc or 0xfd match.
  return a.is_loopback() || a.is_unspecified() || (a.to_bytes()[0] & 0xfe) == 0xfc;
}

// Each row must be an array of exactly three unsigned numbers that fit 32 bits. Any other row
// rejects the whole text and leaves `out` untouched. Rows keep their file order, which is not
// checked here.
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
    s += '[' + std::to_string(r.start) + ',' + std::to_string(r.end) + ',' + std::to_string(r.cls) +
         ']';
  }
  return s + "]";
}

// The 5th of the current local month, built from year, month and day; on the 20th it still names
// the 5th of that same month.
std::time_t monthlyReference() {
  std::tm now = util::LocalTime(std::time(nullptr));
  return util::MakeLocalTime(now.tm_year + 1900, now.tm_mon + 1, 5);
}

asio::awaitable<void> background(ChinaFetcher fetch, std::string url, std::string path, bool v6) {
  co_await downLoadCip(std::move(fetch), std::move(url), std::move(path), v6);
}

}  // namespace

std::uint8_t IpIsChina(const asio::ip::address& ip) {
  if (auto u = core::Unmapped(ip); u.is_v4()) {
    auto v4 = u.to_v4();
    if (isLocal(v4)) return kClassLocal;
    std::uint32_t v = v4.to_uint();
    const auto& t = table4().Get();
    // The search needs rows sorted by start and disjoint. With rows [100,200,0] and [300,400,5]:
    // 350 passes row 0 (lo=1) and lands in row 1, giving 5; 150 lands in row 0, whose class 0
    // gives 9; 250 ends with lo>hi, giving 0.
    std::ptrdiff_t lo = 0, hi = static_cast<std::ptrdiff_t>(t.size()) - 1;
    while (lo <= hi) {
      auto mid = (lo + hi) / 2;
      const auto& r = t[static_cast<std::size_t>(mid)];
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
  // Bytes taken in network order, so S and E compare as whole addresses.
  for (auto b : v6.to_bytes()) v = (v << 8) | b;
  const auto& t = table6().Get();
  std::ptrdiff_t lo = 0, hi = static_cast<std::ptrdiff_t>(t.size()) - 1;
  while (lo <= hi) {
    auto mid = (lo + hi) / 2;
    const auto& r = t[static_cast<std::size_t>(mid)];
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

const ChinaTable4& ChinaTable4Now() { return table4().Get(); }
const ChinaTable6& ChinaTable6Now() { return table6().Get(); }
void InstallChinaTable4(ChinaTable4 t) { table4().Store(std::move(t)); }
void InstallChinaTable6(ChinaTable6 t) { table6().Store(std::move(t)); }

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
    // Encoded before t is moved into the table; the table is installed even when the file write
    // that follows fails.
    std::string text = encodeChina4(t);
    InstallChinaTable4(std::move(t));
    util::WriteFileAtomic(path, text, 0600);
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
    util::WriteFileAtomic(path, text, 0600);
  }
  co_return true;
}

namespace {

std::string savedPath(bool v6) { return util::DataPath(v6 ? "china.6.json" : "china.4.json"); }

// Installs the table saved at `path`; its rows, or nullopt when the file is
// missing or does not decode.
std::optional<std::size_t> loadSaved(const std::string& path, bool v6) {
  std::string text;
  if (util::ReadFile(path, text)) return std::nullopt;
  if (v6) {
    ChinaTable6 t;
    if (!DecodeChina6File(text, t)) return std::nullopt;
    std::size_t rows = t.size();
    InstallChinaTable6(std::move(t));
    return rows;
  }
  ChinaTable4 t;
  if (!decodeChina4(text, t)) return std::nullopt;
  std::size_t rows = t.size();
  InstallChinaTable4(std::move(t));
  return rows;
}

}  // namespace

asio::awaitable<void> initChinaCidrs(ChinaFetcher fetch, std::string apiBase) {
  auto ex = co_await asio::this_coro::executor;
  // IPv4 comes first. A download needed now is awaited inside this loop, so the IPv6 one starts
  // only after the IPv4 one has ended.
  for (bool v6 : {false, true}) {
    std::string path = savedPath(v6);
    std::string url = apiBase + (v6 ? "ip.china.6.bin" : "ip.china.4.bin");
    auto rows = loadSaved(path, v6);
    // A file that exists and decodes is already installed at this point even when it is too short,
    // so it serves lookups while the download is awaited.
    if (!rows || *rows < kMinRowsFromFile) {
      co_await downLoadCip(fetch, url, path, v6);
    } else if (util::NeedUpdate(path, monthlyReference())) {
      core::Spawn(ex, background(fetch, url, path, v6));
    }
  }
}

SavedChinaRows LoadSavedChinaTables() {
  SavedChinaRows r;
  r.v4 = loadSaved(savedPath(false), false).value_or(0);
  r.v6 = loadSaved(savedPath(true), true).value_or(0);
  return r;
}

}  // namespace rules
