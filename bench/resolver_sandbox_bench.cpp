// Uncached lookups per second against the reference service's responders:
// run inside the sandbox by tests/dns/responders-test.sh (ctest -L bench).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>

#include "core/runtime.h"
#include "dns/resolver.h"
#include "util/log.h"

namespace {

namespace asio = boost::asio;

// Each iteration resolves a batch of names never asked before, 32 at a time.
void lookups(benchmark::State& state, std::string server) {
  if (!std::getenv("VX_SANDBOX_HOST_NETNS")) {
    state.SkipWithError("runs inside tests/dns/responders-test.sh");
    return;
  }
  util::SetLogFd(-1);
  resolver::Resolver r(core::Runtime::Get().Executor());
  r.SetDnsServers({server});
  int next = 0;
  constexpr int kBatch = 32;
  for (auto _ : state) {
    std::vector<std::future<resolver::HostIpsPtr>> pending;
    for (int i = 0; i < kBatch; ++i) {
      std::string name = "n" + std::to_string(next++ % 4000) + ".bench.test";
      pending.push_back(
          asio::co_spawn(core::Runtime::Get().NewStrand(), r.GetIpByHost(name), asio::use_future));
    }
    for (auto& p : pending) benchmark::DoNotOptimize(p.get());
    if (next >= 4000) {
      state.SkipWithError("out of fresh names");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK_CAPTURE(lookups, udp, std::string("21.12.12.12:53"))->Iterations(40)->UseRealTime();
BENCHMARK_CAPTURE(lookups, https, std::string("0https://1.12.12.12/dns-query"))
    ->Iterations(40)
    ->UseRealTime();

}  // namespace
