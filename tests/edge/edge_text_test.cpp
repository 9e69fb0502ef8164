// The edge's texts and files: range text, the built-in lists, chunks and their
// walk, cache files, range files and cache removal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/log_capture.h"
#include "common/test_dir.h"
#include "edge/cache_file.h"
#include "edge/init.h"
#include "edge/ranges.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using cdnIp::IpRange;

std::uint32_t ip(const char* text) {
  unsigned a, b, c, d;
  EXPECT_EQ(std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Truncates earlier content, so each write inside a loop starts from an empty file; binary mode
// keeps the text byte for byte.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Checks only that the path exists; the tests use it to see whether loadIpFromFile deleted a
// rejected file.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(RangeText, EveryMatchIsOneBlock) {
  struct Case {
    const char* text;
    std::vector<IpRange> want;
  };
  const Case cases[] = {
      {"1.2.3.0/24", {{ip("1.2.3.0"), ip("1.2.3.255")}}},
      // Not masked to the block boundary.
      {"10.0.0.5/30", {{ip("10.0.0.5"), ip("10.0.0.8")}}},
      {"1.2.3.4/32", {{ip("1.2.3.4"), ip("1.2.3.4")}}},
      {"::ffff:1.2.3.4/31", {{ip("1.2.3.4"), ip("1.2.3.5")}}},
      // Text order; duplicates and overlaps stay; any separators.
      {"\n1.2.3.0/24\r\n1.2.3.0/24\n 1.2.0.0/16 ,5.6.7.8/32",
       {{ip("1.2.3.0"), ip("1.2.3.255")},
        {ip("1.2.3.0"), ip("1.2.3.255")},
        {ip("1.2.0.0"), ip("1.2.255.255")},
        {ip("5.6.7.8"), ip("5.6.7.8")}}},
      // A match that is no IPv4 block counts for nothing.
      {"1.2.3.0/33\n2001:db8::/32\n1.2.3/24\n300.1.1.1/24\n7.7.7.7/8x",
       {{ip("7.7.7.7"), ip("8.7.7.6")}}},
      {"1.2.3.0/99999999999999999999", {}},
      {"no ranges here", {}},
      // A line without a prefix swallows the next line into its match.
      {"1.2.3.4\n5.6.7.0/24", {}},
      // Blocks past the end of the address space end there.
      {"255.255.255.0/16", {{ip("255.255.255.0"), 0xFFFFFFFFu}}},
      {"0.0.0.0/0", {{0u, 0xFFFFFFFFu}}},
      {"8.8.8.8/0", {{ip("8.8.8.8"), 0xFFFFFFFFu}}},
  };
  // The text is streamed with each failure, so a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(cdnIp::ParseRanges(c.text), c.want) << c.text;
}

// Summary of one built-in list: block and address totals, counts by prefix length and by first
// octet, whether every block starts on a multiple of its own size, and whether no two blocks share
// an address.
struct ListFacts {
  std::size_t blocks = 0;
  std::uint64_t addresses = 0;
  std::map<unsigned, int> byPrefix;
  std::map<unsigned, int> byFirstOctet;
  bool aligned = true;
  bool disjoint = true;
};

ListFacts facts(std::string_view text) {
  ListFacts f;
  auto ranges = cdnIp::ParseRanges(text);
  f.blocks = ranges.size();
  std::set<std::pair<std::uint32_t, std::uint32_t>> sorted;
  for (const auto& r : ranges) {
    std::uint64_t n = std::uint64_t(r.last) - r.first + 1;
    // Finds the smallest prefix whose block holds n addresses. For n = 256 the loop stops at 24.
    // For a length that is no power of two, such as 300, it stops at 23, and the aligned check
    // below then fails because 512 is not 300.
    unsigned prefix = 32;
    while ((std::uint64_t(1) << (32 - prefix)) < n) --prefix;
    f.addresses += n;
    ++f.byPrefix[prefix];
    ++f.byFirstOctet[r.first >> 24];
    // Aligned means the length is a power of two and the first address is a multiple of it, as in
    // a masked CIDR block.
    if (r.first % n != 0 || (std::uint64_t(1) << (32 - prefix)) != n) f.aligned = false;
    sorted.insert({r.first, r.last});
  }
  std::uint64_t end = 0;
  bool first = true;
  for (const auto& [a, b] : sorted) {
    if (!first && a <= end) f.disjoint = false;
    end = b;
    first = false;
  }
  return f;
}

// The list is pinned by its ends, its leading newline, its lack of a trailing newline, and its
// totals. These agree with each other: 8192 + 165·4096 + 4·2048 + 10·1024 + 23·512 + 285·256 =
// 787200 addresses over 488 blocks.
TEST(BuiltinRanges, CloudflareList) {
  std::string_view text = cdnIp::kCloudflareRanges;
  EXPECT_EQ(text.front(), '\n');
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(text.starts_with(
      "\n5.182.85.0/24\n62.72.166.0/24\n108.162.194.0/24\n193.33.87.0/24\n168.100.6.0/24\n"
      "172.64.160.0/20\n104.21.112.0/20\n"));
  EXPECT_TRUE(text.ends_with("\n172.66.0.0/22"));
  auto f = facts(text);
  EXPECT_EQ(f.blocks, 488u);
  EXPECT_EQ(f.addresses, 787200u);
  EXPECT_EQ(f.byPrefix,
            (std::map<unsigned, int>{{19, 1}, {20, 165}, {21, 4}, {22, 10}, {23, 23}, {24, 285}}));
  EXPECT_EQ(f.byFirstOctet[104], 175);
  EXPECT_EQ(f.byFirstOctet[172], 66);
  EXPECT_EQ(f.byFirstOctet[162], 55);
  EXPECT_TRUE(f.aligned);
  EXPECT_TRUE(f.disjoint);
}

// Pinned by byte length, ends, block count and address total; disjointness is not checked for this
// list.
TEST(BuiltinRanges, CloudfrontList) {
  std::string_view text = cdnIp::kCloudfrontRanges;
  EXPECT_EQ(text.size(), 433u);
  EXPECT_TRUE(text.starts_with("108.138.0.0/15\n65.8.0.0/16\n"));
  EXPECT_TRUE(text.ends_with("\n54.182.0.0/16\n3.164.128.0/17"));
  auto f = facts(text);
  EXPECT_EQ(f.blocks, 30u);
  EXPECT_EQ(f.addresses, 2809600u);
  EXPECT_TRUE(f.aligned);
}

// Each case pins MakeChunks. A range is cut into pieces of 256 counted from its own first address,
// not from a 256 boundary, so x..x+299 gives x..x+255 and then a 44-address tail.
TEST(Chunks, RangesAreCutInto256Addresses) {
  std::uint32_t x = ip("10.1.0.7");
  struct Case {
    std::vector<IpRange> ranges;
    std::vector<IpRange> want;
  };
  const Case cases[] = {
      {{{ip("1.2.0.0"), ip("1.2.3.255")}},
       {{ip("1.2.0.0"), ip("1.2.0.255")},
        {ip("1.2.1.0"), ip("1.2.1.255")},
        {ip("1.2.2.0"), ip("1.2.2.255")},
        {ip("1.2.3.0"), ip("1.2.3.255")}}},
      {{{x, x + 299}}, {{x, x + 255}, {x + 256, x + 299}}},
      {{{x, x}}, {{x, x}}},
      // Keyed by the first address: a later chunk replaces an earlier one.
      {{{x, x + 10}, {x, x + 3}}, {{x, x + 3}}},
      // The end of the address space.
      {{{ip("255.255.255.0"), 0xFFFFFFFFu}}, {{ip("255.255.255.0"), 0xFFFFFFFFu}}},
      {{{ip("255.255.254.0"), 0xFFFFFFFFu}},
       {{ip("255.255.254.0"), ip("255.255.254.255")}, {ip("255.255.255.0"), 0xFFFFFFFFu}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cdnIp::MakeChunks(c.ranges), c.want);
  // Every built-in Cloudflare block is a disjoint /24 or larger, so the list cuts into exactly
  // 787200 / 256 = 3075 chunks.
  EXPECT_EQ(cdnIp::MakeChunks(cdnIp::ParseRanges(cdnIp::kCloudflareRanges)).size(), 787200u / 256);
}

// ChunkOrder must yield the same chunks as MakeChunks, in a seeded order, without building them up
// front. Indexes for which At reports false are skipped. The rest are sorted by first address and
// compared with MakeChunks, including for the replaced chunk and for the range whose last address
// is below its first.
TEST(Chunks, OrderHoldsTheChunksOfMakeChunksCutOnDemand) {
  std::uint32_t x = ip("10.1.0.7");
  const std::vector<std::vector<IpRange>> lists = {
      {},
      {{x, x}},
      {{ip("1.2.0.0"), ip("1.2.3.255")}, {x, x + 299}},
      {{x, x + 10}, {x, x + 3}},                            // the later chunk replaces the earlier
      {{x, x + 1000}, {x + 512, x + 700}, {x + 5, x + 9}},  // overlaps, aligned and not
      {{ip("255.255.254.0"), 0xFFFFFFFFu}, {ip("9.9.9.9"), ip("9.9.9.8")}},
      cdnIp::ParseRanges(cdnIp::kCloudflareRanges),
  };
  for (std::size_t li = 0; li < lists.size(); ++li) {
    for (std::uint64_t seed : {1u, 77u}) {
      cdnIp::ChunkOrder order(lists[li], seed);
      std::vector<IpRange> got;
      cdnIp::Chunk c;
      for (std::uint64_t i = 0; i < order.Size(); ++i) {
        if (order.At(i, c)) got.push_back(c);
      }
      // At must reject the index equal to Size.
      EXPECT_FALSE(order.At(order.Size(), c));
      std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.first < b.first; });
      EXPECT_EQ(got, cdnIp::MakeChunks(lists[li])) << "list " << li << " seed " << seed;
    }
  }
  // Seeds give different orders.
  cdnIp::ChunkOrder a(lists.back(), 1), b(lists.back(), 2);
  int same = 0;
  cdnIp::Chunk ca, cb;
  // Counts the positions where both orders hold the same chunk; fewer than 10 matches in the first
  // 100 is taken as the two seeds ordering differently.
  for (std::uint64_t i = 0; i < 100; ++i) same += a.At(i, ca) && b.At(i, cb) && ca == cb;
  EXPECT_LT(same, 10);
}

// The whole address space is 16.7 million chunks: none is made before it is
// asked for.
TEST(Chunks, WholeAddressSpaceIsCutOnDemand) {
  // Size reports 2^24 chunks of 256 for the whole space. The first 20000 positions must be
  // distinct, aligned and full, and At produces each one on request.
  cdnIp::ChunkOrder order(cdnIp::ParseRanges("0.0.0.0/0"), 42);
  ASSERT_EQ(order.Size(), 1u << 24);
  std::set<std::uint32_t> firsts;
  cdnIp::Chunk c;
  for (std::uint64_t i = 0; i < 20000; ++i) {
    ASSERT_TRUE(order.At(i, c));
    EXPECT_EQ(c.first % 256, 0u);
    EXPECT_EQ(c.last, c.first + 255);
    firsts.insert(c.first);
  }
  EXPECT_EQ(firsts.size(), 20000u);
}

TEST(Chunks, WalkVisitsEveryAddressOnceFromARandomPoint) {
  cdnIp::Chunk c{ip("1.2.3.0"), ip("1.2.3.255")};
  // ChunkAddress(c, r, k) gives the k-th address of the walk. The expected values match first + (r
  // + 1 + k) mod size; for example r = 9 and k = 246 give (9 + 1 + 246) mod 256 = 0, so the walk
  // wraps to 1.2.3.0.
  EXPECT_EQ(cdnIp::Ipv4Text(cdnIp::ChunkAddress(c, 9, 0)), "1.2.3.10");
  EXPECT_EQ(cdnIp::Ipv4Text(cdnIp::ChunkAddress(c, 9, 245)), "1.2.3.255");
  EXPECT_EQ(cdnIp::Ipv4Text(cdnIp::ChunkAddress(c, 9, 246)), "1.2.3.0");
  EXPECT_EQ(cdnIp::Ipv4Text(cdnIp::ChunkAddress(c, 9, 255)), "1.2.3.9");
  // A 44-address chunk, whose size does not divide 256, is tried with starting values below, at
  // and past its size. Each walk of 44 steps must reach all 44 addresses, the lowest and highest
  // included.
  cdnIp::Chunk small{ip("1.2.3.0"), ip("1.2.3.43")};
  for (std::uint32_t r : {0u, 43u, 44u, 199u}) {
    std::set<std::uint32_t> seen;
    for (std::uint32_t k = 0; k < 44; ++k) seen.insert(cdnIp::ChunkAddress(small, r, k));
    EXPECT_EQ(seen.size(), 44u);
    EXPECT_EQ(*seen.begin(), small.first);
    EXPECT_EQ(*seen.rbegin(), small.last);
  }
}

TEST(CacheFile, LinesWithoutAnAddressAreSkipped) {
  using cdnIp::CacheLine;
  std::string text =
      "1.2.3.4,187.2345ms\n"
      " 1.2.3.5 , 5ms \r\n"
      "1.2.3.6\n"
      "1.2.3.7,\n"
      "1.2.3.8,fast\n"
      "1.2.3.9,0\n"
      "2001:db8::1,1.5s\n"
      ",5ms\n"
      "garbage,5ms\n"
      "\n"
      "1.2.3.10,5ms,extra\n"
      "\xE3\x80\x80"
      "1.2.3.12\xC2\xA0,\xE3\x80\x80"
      "7ms\n"
      "1.2.3.11,1m2s";
  std::vector<CacheLine> want = {
      {"1.2.3.4", 187234500ns},  {"1.2.3.5", 5ms},          {"1.2.3.6", std::nullopt},
      {"1.2.3.7", std::nullopt}, {"1.2.3.8", std::nullopt}, {"1.2.3.9", std::nullopt},
      {"2001:db8::1", 1500ms},   {"1.2.3.10", 5ms},         {"1.2.3.12", 7ms},
      {"1.2.3.11", 62s},
  };
  EXPECT_EQ(cdnIp::ParseCacheFile(text), want);
}

// FormatCacheFile sorts the lines and joins "address,time" entries with newlines, with none after
// the last. A line without a time is written as the address and a bare comma. Formatting the
// parsed text again must reproduce it exactly.
TEST(CacheFile, WrittenByAscendingRttAndReadBack) {
  using cdnIp::CacheLine;
  std::vector<CacheLine> lines = {{"1.1.1.1", 90ms},
                                  {"2.2.2.2", 35ms},
                                  {"3.3.3.3", std::nullopt},
                                  {"4.4.4.4", 61s},
                                  {"5.5.5.5", 187234500ns}};
  std::string text = cdnIp::FormatCacheFile(lines);
  EXPECT_EQ(text, "2.2.2.2,35ms\n1.1.1.1,90ms\n5.5.5.5,187.2345ms\n3.3.3.3,\n4.4.4.4,1m1s");
  auto back = cdnIp::ParseCacheFile(text);
  EXPECT_EQ(back.size(), lines.size());
  EXPECT_EQ(cdnIp::FormatCacheFile(back), text);
}

// loadIpFromFile returns true, and replaces the text, only for a file it accepts as a range list.
// A missing file returns false and logs nothing. Each rejected sample (an HTML page, an empty
// file, a leading newline, a three-octet block, a letter before the block) is deleted, and a log
// line names its path.
TEST(RangeFile, BadFileIsDeletedGoodFileReplacesTheText) {
  TestDir dir;
  std::string path = dir.file("ipv4.data");
  std::string text = "builtin";
  {
    LogCapture log;
    EXPECT_FALSE(cdnIp::loadIpFromFile(path, text));  // missing
    EXPECT_EQ(text, "builtin");
    EXPECT_EQ(log.Text(), "");
  }
  for (const char* bad : {"<html>error</html>", "", "\n1.2.3.0/24", "1.2.3/24\n", "a1.2.3.4/24"}) {
    writeFile(path, bad);
    LogCapture log;
    EXPECT_FALSE(cdnIp::loadIpFromFile(path, text));
    EXPECT_EQ(text, "builtin");
    EXPECT_FALSE(exists(path)) << bad;
    EXPECT_NE(log.Text().find("加载错误,删除文件:" + path), std::string::npos);
  }
  writeFile(path, "1.2.3.0/24\n5.6.7.0/24");
  LogCapture log;
  EXPECT_TRUE(cdnIp::loadIpFromFile(path, text));
  EXPECT_EQ(text, "1.2.3.0/24\n5.6.7.0/24");
  EXPECT_TRUE(exists(path));
  EXPECT_NE(log.Text().find("load ip from:" + path), std::string::npos);
}

// As the cases expect, flag 1 removes the ipv4 cache, 4 the cloudfront cache, 2 the gcore cache, 7
// all three, and 0 nothing. The range file and rules file survive in every case.
TEST(RemoveCaches, FlagsPickTheProviders) {
  const char* files[] = {"ipv4.cache.V4.txt", "cloudfront.ipv4.cache.V4.txt", "gcore.ipv4.cache.x",
                         "ipv4.data", "proxyRules.4.txt"};
  struct Case {
    int flags;
    std::set<std::string> left;
  };
  const Case cases[] = {
      {0, {files[0], files[1], files[2], files[3], files[4]}},
      {1, {files[1], files[2], files[3], files[4]}},
      {4, {files[0], files[2], files[3], files[4]}},
      {2, {files[0], files[1], files[3], files[4]}},
      {7, {files[3], files[4]}},
  };
  for (const auto& c : cases) {
    TestDir dir;
    // Every case starts from a fresh directory holding all five files.
    for (const char* f : files) writeFile(dir.file(f), "x");
    cdnIp::RemoveCaches(dir.path(), c.flags);
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      left.insert(e.path().filename());
    EXPECT_EQ(left, c.left) << "flags " << c.flags;
  }
}

}  // namespace
