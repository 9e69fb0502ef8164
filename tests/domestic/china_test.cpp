/*
 * Tests the domestic-address tables. It covers IpIsChina's class rules for IPv4, IPv6 and local
 * addresses; the IPv6 file encoding with full 128-bit numbers; downloads through downLoadCip; the
 * start-up choice in initChinaCidrs; and loading saved tables. The fixture points the data
 * directory at a temporary directory, sends the log to a file, and empties both tables. Downloads
 * go through a fake fetcher that serves fixed bodies and records each URL it is asked for. The
 * helpers build row JSON and zlib-compressed bodies.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <random>

#include "common/test_dir.h"
#include "core/runtime.h"
#include "rules/china.h"
#include "util/json_file.h"
#include "util/log.h"
#include "util/process_info.h"

namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using rules::uint128;

// The address as a host-order integer, the form used by the IPv4 rows.
std::uint32_t v4(const char* s) { return make_address(s).to_v4().to_uint(); }

uint128 v6(const char* s) {
  uint128 v = 0;
  // Folds the 16 bytes most significant first, so 2400:: becomes 0x2400 shifted left by 112.
  for (auto b : make_address(s).to_v6().to_bytes()) v = (v << 8) | b;
  return v;
}

std::string zlibCompress(const std::string& s) {
  // compressBound gives the worst-case size; compress then lowers n to the real length, and resize
  // trims to it.
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
           s.size());
  out.resize(n);
  return out;
}

std::string rows4Json(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    std::uint32_t a = 0x01000000u + static_cast<std::uint32_t>(i) * 256;
    s += "[" + std::to_string(a) + "," + std::to_string(a + 255) + ",0]";
  }
  return s + "]";
}

std::string rows6Download(int n, const char* cls = "7") {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    // Each row covers 2^80 addresses, one /48: i=1 starts at 2400:0:1::. The bounds and the class
    // are written as quoted decimal strings.
    uint128 a = v6("2400::") + (uint128(i) << 80);
    s += "[\"" + rules::FormatUint128(a) + "\",\"" +
         rules::FormatUint128(a + (uint128(1) << 80) - 1) + "\",\"" + cls + "\"]";
  }
  return s + "]";
}

class China : public ::testing::Test {
 protected:
  void SetUp() override {
    util::SetDataDir(dir_.path());
    logFd_ = ::open(dir_.file("test.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    util::SetLogFd(logFd_);
    rules::InstallChinaTable4({});
    rules::InstallChinaTable6({});
  }
  void TearDown() override {
    util::SetLogFd(1);
    ::close(logFd_);
  }
  std::string log() {
    std::string s;
    util::ReadFile(dir_.file("test.log"), s);
    return s;
  }
  // A fetcher that serves fixed bodies and counts requests per URL.
  rules::ChinaFetcher fetcher(std::map<std::string, std::string> bodies) {
    // bodies is captured by value, so the fetcher does not depend on the caller's map. An unknown
    // URL gives io_error with the text "EOF" and an empty body.
    return [this, bodies](std::string url) -> asio::awaitable<rules::FetchResult> {
      requests_.push_back(url);
      auto it = bodies.find(url);
      if (it == bodies.end())
        co_return rules::FetchResult{std::make_error_code(std::errc::io_error), "EOF", ""};
      co_return rules::FetchResult{{}, "", it->second};
    };
  }
  template <typename T>
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(rt_.NewStrand(), std::move(aw), asio::use_future).get();
  }

  TestDir dir_;
  int logFd_ = -1;
  core::Runtime rt_{2};
  std::vector<std::string> requests_;
};

TEST_F(China, LocalAddressesAreClass15WhateverTheTables) {
  rules::InstallChinaTable4({{0, 0xffffffffu, 3}});
  rules::InstallChinaTable6({{0, ~uint128(0), 4}});
  for (const char* a : {"127.0.0.1", "10.1.2.3", "192.168.0.1", "172.16.5.5", "0.0.0.0", "::1",
                        "fd00::1", "::", "::ffff:10.1.2.3"}) {
    // The tables cover the whole address space with classes 3 and 4, yet each loopback, private,
    // unspecified or mapped-private address reads 15.
    EXPECT_EQ(rules::IpIsChina(make_address(a)), 15) << a;
  }
  EXPECT_EQ(rules::IpIsChina(make_address("172.32.0.1")), 3);
}

TEST_F(China, Ipv4RowsAndClasses) {
  struct Case {
    std::uint32_t cls;
    const char* addr;
    int want;
  } cases[] = {
      {0, "1.0.1.5", 9}, {3, "1.0.1.5", 3},   {0, "1.0.4.0", 0},   {3, "1.0.4.0", 0},
      {0, "1.0.1.0", 9}, {0, "1.0.3.255", 9}, {0, "1.0.0.255", 0}, {0, "::ffff:1.0.1.5", 9},
  };
  for (const auto& c : cases) {
    rules::InstallChinaTable4({{v4("1.0.1.0"), v4("1.0.3.255"), c.cls}});
    EXPECT_EQ(rules::IpIsChina(make_address(c.addr)), c.want) << c.addr << " class " << c.cls;
  }
  rules::InstallChinaTable4({});
  EXPECT_EQ(rules::IpIsChina(make_address("1.0.1.5")), 0) << "no table: foreign";
}

TEST_F(China, BinarySearchAgreesWithAScanOnLargeTables) {
  rules::ChinaTable4 t4;
  rules::ChinaTable6 t6;
  // The fixed seed makes the tables and the probes the same on each run. Rows ascend with gaps of
  // 0 to 2999, so they never overlap.
  std::mt19937 rng(7);
  std::uint32_t a = 1000;
  uint128 b = 1000;
  for (int i = 0; i < 5000; ++i) {
    std::uint32_t len = rng() % 5000 + 1;
    t4.push_back({a, a + len - 1, static_cast<std::uint32_t>(rng() % 9)});
    t6.push_back({b << 64, ((b + len) << 64) - 1, static_cast<std::uint8_t>(rng() % 9)});
    a += len + rng() % 3000;
    b += len + rng() % 3000;
  }
  rules::InstallChinaTable4(t4);
  rules::InstallChinaTable6(t6);
  for (int i = 0; i < 20000; ++i) {
    std::uint32_t x = 1000 + rng() % (a - 1000);
    int want = 0;
    for (const auto& r : t4) {
      // The brute-force scan uses the same rule as IpIsChina: class 0 becomes 9.
      if (x >= r.start && x <= r.end) want = r.cls == 0 ? 9 : static_cast<int>(r.cls);
    }
    // Skipped after want is computed because first octets 0, 10 and 127 are local and read 15,
    // whatever the table says.
    if ((x >> 24) == 10 || (x >> 24) == 127 || (x >> 24) == 0) continue;
    ASSERT_EQ(rules::IpIsChina(asio::ip::address_v4(x)), want) << x;
  }
  for (int i = 0; i < 2000; ++i) {
    // Picks the upper 64 bits within the rows and random lower bits; rng() gives 32 bits, so only
    // the low 32 bits of the lower half vary.
    uint128 x = (uint128(1000 + rng() % static_cast<std::uint32_t>(b - 1000)) << 64) | rng();
    int want = 0;
    for (const auto& r : t6) {
      // Unlike IPv4, an IPv6 row keeps its class as stored, so a 0 row means foreign.
      if (x >= r.S && x <= r.E) want = r.C;
    }
    asio::ip::address_v6::bytes_type bytes;
    for (int k = 15; k >= 0; --k)
      bytes[static_cast<std::size_t>(k)] = static_cast<unsigned char>(x >> (8 * (15 - k)));
    ASSERT_EQ(rules::IpIsChina(asio::ip::address_v6(bytes)), want);
  }
}

TEST_F(China, Ipv6FileKeepsFull128BitNumbersExactly) {
  rules::ChinaTable6 t{
      {0, 1, 0}, {v6("2400::"), v6("2400::ffff"), 9}, {v6("ffff::"), ~uint128(0), 255}};
  std::string text = rules::EncodeChina6(t);
  // The largest value, 2^128 − 1, must appear as a bare JSON number, not a quoted string.
  EXPECT_NE(text.find("\"E\":340282366920938463463374607431768211455,"), std::string::npos) << text;
  EXPECT_EQ(text.find('"' + std::string("340")), std::string::npos) << "numbers, not texts";
  rules::ChinaTable6 back;
  ASSERT_TRUE(rules::DecodeChina6File(text, back));
  ASSERT_EQ(back.size(), t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    EXPECT_TRUE(back[i].S == t[i].S && back[i].E == t[i].E && back[i].C == t[i].C) << i;
  }
  for (const char* bad :
       {"[{\"S\":1,\"E\":2}]", "[{\"S\":-1,\"E\":2,\"C\":1}]",
        "[{\"S\":340282366920938463463374607431768211456,\"E\":2,\"C\":1}]", "{}", "[1]"}) {
    EXPECT_FALSE(rules::DecodeChina6File(bad, back)) << bad;
  }
  rules::InstallChinaTable6(t);
  EXPECT_EQ(rules::IpIsChina(make_address("2400::1")), 9);
  // The row {0, 1, 0} covers ::1, yet ::1 still reads 15. ::2 lies outside every row and reads 0.
  EXPECT_EQ(rules::IpIsChina(make_address("::1")), 15) << "loopback wins over the row";
  EXPECT_EQ(rules::IpIsChina(make_address("::2")), 0);
  EXPECT_EQ(rules::IpIsChina(make_address("ffff::1")), 255);
}

TEST_F(China, Ipv6RowMarkedZeroIsForeign) {
  rules::InstallChinaTable6({{v6("2400::"), v6("2400::ffff"), 0}});
  EXPECT_EQ(rules::IpIsChina(make_address("2400::1")), 0);
}

TEST_F(China, DownloadsInstallAndWriteOrKeepWhatIsThere) {
  std::string base = "https://api.example/";
  std::string p4 = dir_.file("china.4.json"), p6 = dir_.file("china.6.json");
  // Bodies for each failure path: 15 rows (too few), a gzip-style header, uncompressed JSON, a
  // stream cut at 40 bytes, and bad JSON. 4-missing has no body, so the fetcher fails for it.
  auto f = fetcher({{base + "4-good", zlibCompress(rows4Json(25))},
                    {base + "4-short", zlibCompress(rows4Json(15))},
                    {base + "4-gzip", std::string("\x1f\x8b\x08\x00", 4) + "gzipped"},
                    {base + "4-plain", rows4Json(25)},
                    {base + "4-cut", zlibCompress(rows4Json(25)).substr(0, 40)},
                    {base + "4-json", zlibCompress("[[1,2]")},
                    {base + "6-good", zlibCompress(rows6Download(30))},
                    {base + "6-short", zlibCompress(rows6Download(19))}});

  EXPECT_TRUE(run(rules::downLoadCip(f, base + "4-good", p4, false)));
  EXPECT_EQ(rules::ChinaTable4Now().size(), 25u);
  std::string file;
  ASSERT_FALSE(util::ReadFile(p4, file));
  // The saved file holds the decompressed JSON, not the download body.
  EXPECT_EQ(file, rows4Json(25));

  struct Bad {
    const char* url;
    const char* logged;
  } bad[] = {
      {"4-short", " china ip len<20"},   {"4-gzip", "china ip gz:"},
      {"4-plain", "china ip gz:"},       {"4-cut", "china ip read gz:"},
      {"4-json", " china ip json err:"}, {"4-missing", "下载china ip:EOF"},
  };
  // Each failure returns false and logs its own text, but keeps both the installed 25 rows and the
  // file as they were.
  for (const auto& b : bad) {
    EXPECT_FALSE(run(rules::downLoadCip(f, base + b.url, p4, false))) << b.url;
    EXPECT_NE(log().find(b.logged), std::string::npos) << b.url << "\n" << log();
    EXPECT_EQ(rules::ChinaTable4Now().size(), 25u) << b.url;
    std::string after;
    util::ReadFile(p4, after);
    EXPECT_EQ(after, file) << b.url;
  }
  // The length message is logged after the target path.
  EXPECT_NE(log().find(p4 + " china ip len<20"), std::string::npos);

  EXPECT_TRUE(run(rules::downLoadCip(f, base + "6-good", p6, true)));
  EXPECT_EQ(rules::ChinaTable6Now().size(), 30u);
  // The class arrives as the string "7" and is installed as 7.
  EXPECT_EQ(rules::IpIsChina(make_address("2400::1")), 7);
  // 19 rows are rejected and logged as "data err"; the 30-row table stays installed.
  EXPECT_FALSE(run(rules::downLoadCip(f, base + "6-short", p6, true)));
  EXPECT_NE(log().find(p6 + " china ip data err"), std::string::npos);
  EXPECT_EQ(rules::ChinaTable6Now().size(), 30u);
}

TEST_F(China, StartUpDownloadsOnlyNearlyEmptyOrBrokenFiles) {
  std::string base = "https://api.example/";
  auto f = fetcher({{base + "ip.china.4.bin", zlibCompress(rows4Json(25))},
                    {base + "ip.china.6.bin", zlibCompress(rows6Download(30))}});
  rules::ChinaTable6 t6;
  // Eleven small IPv6 rows at 2400:: with steps of 100, written as a saved file.
  for (int i = 0; i < 11; ++i)
    t6.push_back({v6("2400::") + uint128(i) * 100, v6("2400::") + uint128(i) * 100 + 50, 9});
  ASSERT_FALSE(util::WriteFileAtomic(dir_.file("china.6.json"), rules::EncodeChina6(t6)));

  // 8 rows: downloaded at once. 11 rows of a fresh file: kept.
  ASSERT_FALSE(util::WriteFileAtomic(dir_.file("china.4.json"), rows4Json(8)));
  run(rules::initChinaCidrs(f, base));
  // Only the 8-row IPv4 file triggers a download; the 11-row IPv6 file is loaded as it is.
  EXPECT_EQ(requests_, std::vector<std::string>{base + "ip.china.4.bin"});
  EXPECT_EQ(rules::ChinaTable4Now().size(), 25u);
  EXPECT_EQ(rules::ChinaTable6Now().size(), 11u);

  requests_.clear();
  // With 11 rows the IPv4 file is kept too, and no request is made.
  ASSERT_FALSE(util::WriteFileAtomic(dir_.file("china.4.json"), rows4Json(11)));
  run(rules::initChinaCidrs(f, base));
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(rules::ChinaTable4Now().size(), 11u);

  // A corrupt file: downloaded; when the download fails too, no table.
  requests_.clear();
  // Cleared first so the check below shows that nothing was installed.
  rules::InstallChinaTable4({});
  ASSERT_FALSE(util::WriteFileAtomic(dir_.file("china.4.json"), "[[1,2,"));
  auto failing = fetcher({});
  run(rules::initChinaCidrs(failing, base));
  // The corrupt file triggers a download; the fetcher has no bodies, so it fails and no table is
  // installed.
  EXPECT_EQ(requests_.front(), base + "ip.china.4.bin");
  EXPECT_TRUE(rules::ChinaTable4Now().empty());
}

TEST_F(China, SavedTablesLoadWithoutTheService) {
  // What an earlier run saved, however few rows, is used as it is.
  ASSERT_FALSE(util::WriteFileAtomic(dir_.file("china.4.json"), rows4Json(3)));
  auto saved = rules::LoadSavedChinaTables();
  EXPECT_EQ(saved.v4, 3u);
  EXPECT_EQ(saved.v6, 0u);  // none saved
  EXPECT_EQ(rules::IpIsChina(make_address("1.0.2.9")), rules::kClassDomesticDefault);
  EXPECT_EQ(rules::IpIsChina(make_address("1.0.3.9")), rules::kClassForeign);

  // A corrupt file installs nothing and keeps the table in use.
  ASSERT_FALSE(util::WriteFileAtomic(dir_.file("china.4.json"), "[[1,2,"));
  // A corrupt file reports 0 rows loaded, and the three rows from before stay installed.
  EXPECT_EQ(rules::LoadSavedChinaTables().v4, 0u);
  EXPECT_EQ(rules::ChinaTable4Now().size(), 3u);
}

}  // namespace
