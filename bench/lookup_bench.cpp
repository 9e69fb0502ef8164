// Address classes and cached name lookups, from many threads.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <random>

#include "core/runtime.h"
#include "dns/resolver.h"
#include "rules/china.h"

namespace {

namespace asio = boost::asio;

// 8,000 IPv4 and 2,000 IPv6 rows, as large as the service's lists, and
// probe addresses of which one in five is IPv6.
const std::vector<asio::ip::address>& probes() {
  // The tables are built and installed once, on first use, because the static's initialization
  // runs only once even when several threads call this.
  static const std::vector<asio::ip::address> p = [] {
    std::mt19937 rng(1);
    rules::ChinaTable4 t4;
    std::uint32_t a = 0x01000000;
    for (int i = 0; i < 8000; ++i) {
      // Each IPv4 row spans 256 shifted by 0 to 5, that is 256 to 8192 addresses. It is followed
      // by a gap of 0 to 3 times 256, so some probes fall between rows.
      std::uint32_t len = 256u << (rng() % 6);
      t4.push_back({a, a + len - 1, static_cast<std::uint32_t>(rng() % 9)});
      a += len + (rng() % 4) * 256;
    }
    rules::ChinaTable6 t6;
    // IPv6 rows each cover 2^96 addresses and start 2^97 apart, so the blocks alternate between
    // row and gap.
    rules::uint128 b = rules::uint128(0x2400) << 112;
    for (int i = 0; i < 2000; ++i) {
      t6.push_back({b, b + (rules::uint128(1) << 96) - 1, static_cast<std::uint8_t>(rng() % 9)});
      b += rules::uint128(1) << 97;
    }
    rules::InstallChinaTable4(std::move(t4));
    rules::InstallChinaTable6(std::move(t6));
    std::vector<asio::ip::address> out;
    for (int i = 0; i < 1024; ++i) {
      // Every fifth probe is IPv6. bytes[2] = v gives offset v·2^104, the first address of row
      // v·128, so v = 3 lands on row 384. All IPv6 probes therefore hit a row.
      if (i % 5 == 4) {
        asio::ip::address_v6::bytes_type bytes{};
        bytes[0] = 0x24;
        bytes[2] = static_cast<unsigned char>(rng() % 8);
        out.emplace_back(asio::ip::address_v6(bytes));
      } else {
        // IPv4 probes spread uniformly up to the end of the last gap, so they hit both rows and
        // gaps.
        out.emplace_back(asio::ip::address_v4(0x01000000 + rng() % (a - 0x01000000)));
      }
    }
    return out;
  }();
  return p;
}

void BM_IpIsChina(benchmark::State& state) {
  const auto& p = probes();
  // Each thread starts at a different offset, and the mask wraps the index over the 1024 probes.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 37;
  for (auto _ : state) benchmark::DoNotOptimize(rules::IpIsChina(p[i++ & 1023]));
}
BENCHMARK(BM_IpIsChina)->ThreadRange(1, 8)->UseRealTime();

// A resolver whose cache holds 1,000 names with foreign addresses, filled
// once through a transport that answers at once.
resolver::Resolver& filled() {
  static resolver::Resolver* r = [] {
    resolver::Transports t;
    t.udp = [](core::ContextPtr, std::string, std::string name,
               std::uint16_t type) -> asio::awaitable<dnsq::QueryResult> {
      if (type != 1) co_return dnsq::QueryResult{};
      co_return dnsq::QueryResult{{}, {"203.0.113." + std::to_string(name.size() % 200)}};
    };
    auto* res = new resolver::Resolver(core::Runtime::Get().Executor(), t);
    res->SetDnsServers({"2local"});
    // Each lookup is awaited through its future before the next starts, so all 1000 names are
    // cached before any timing.
    for (int i = 0; i < 1000; ++i) {
      asio::co_spawn(core::Runtime::Get().NewStrand(),
                     res->GetIpByHost("name" + std::to_string(i) + ".example"), asio::use_future)
          .get();
    }
    return res;
  }();
  return *r;
}

void BM_GetIpByHostCached(benchmark::State& state) {
  auto& r = filled();
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back("name" + std::to_string(i) + ".example");
  // These are the names used to fill the cache, and each thread starts 101 names further along.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 101;
  for (auto _ : state) {
    resolver::HostIpsPtr rec;
    benchmark::DoNotOptimize(r.LookupCached(names[i++ % 1000], rec));
  }
}
BENCHMARK(BM_GetIpByHostCached)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
