// The start of a probe cycle: the chunks of a range list, cut all at once or
// in a random order on demand, and the memory each way holds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "edge/ranges.h"

namespace {

std::size_t heapInUse() { return mallinfo2().uordblks; }

void BM_MakeChunks(benchmark::State& state, const char* text) {
  auto ranges = cdnIp::ParseRanges(text);
  for (auto _ : state) {
    std::size_t before = heapInUse();
    auto chunks = cdnIp::MakeChunks(ranges);
    state.counters["heap_MiB"] = double(heapInUse() - before) / (1 << 20);
    benchmark::DoNotOptimize(chunks.data());
  }
}

// Creating the order and cutting the first 1000 chunks, as a cycle that
// finds enough addresses early does.
void BM_ChunkOrder(benchmark::State& state, const char* text) {
  auto ranges = cdnIp::ParseRanges(text);
  for (auto _ : state) {
    std::size_t before = heapInUse();
    cdnIp::ChunkOrder order(ranges, 42);
    cdnIp::Chunk c;
    for (std::uint64_t i = 0; i < 1000 && i < order.Size(); ++i)
      benchmark::DoNotOptimize(order.At(i, c));
    state.counters["heap_MiB"] = double(heapInUse() - before) / (1 << 20);
  }
}

BENCHMARK_CAPTURE(BM_MakeChunks, cloudflare, cdnIp::kCloudflareRanges.data())
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChunkOrder, cloudflare, cdnIp::kCloudflareRanges.data())
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MakeChunks, everything, "0.0.0.0/0")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ChunkOrder, everything, "0.0.0.0/0")->Unit(benchmark::kMillisecond);

}  // namespace
