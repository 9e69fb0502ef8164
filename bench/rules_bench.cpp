// GetPrsVal on a rules file of 50,000 lines, from many threads at once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rules/rules.h"
#include "util/log.h"
#include "util/process_info.h"

namespace {

constexpr int kLines = 50'000;
constexpr int kNames = 4096;

// Writes the rules file into a fresh temporary directory, loads it, then deletes the directory.
// Every lookup afterwards runs against what was loaded.
struct Fixture {
  std::vector<std::string> exact, wildcard, miss;
  Fixture() {
    char tmpl[] = "/tmp/vxbench.XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    util::SetDataDir(dir);
    {
      // Half exact rules, half wildcard rules.
      std::ofstream out(util::DataPath(rules::kRulesFile));
      for (int i = 0; i < kLines / 2; ++i) {
        // The first character of each line is the value that GetPrsVal is expected to return: '2'
        // for these exact names and '1' for the wildcard ones.
        out << "2host" << i << ".example.com\n";
        out << "1*domain" << i << ".net\n";
      }
    }
    int devnull = ::open("/dev/null", O_WRONLY);
    util::SetLogFd(devnull);
    rules::LoadPrsFromFile();
    std::filesystem::remove_all(dir);
    for (int i = 0; i < kNames; ++i) {
      // 7919 shares no factor with 25000, so the 4096 indices are distinct. For example, i = 4
      // gives 31676 mod 25000 = 6676.
      int n = (i * 7919) % (kLines / 2);
      exact.push_back("host" + std::to_string(n) + ".example.com");
      // The rule is found at the third suffix.
      wildcard.push_back("a.b.c.domain" + std::to_string(n) + ".net");
      miss.push_back("www.nothere" + std::to_string(n) + ".org");
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Each thread starts 97 names further along. Any unexpected value marks the run failed, and a miss
// must return 0.
void lookup(benchmark::State& state, const std::vector<std::string>& names, char want) {
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    char v = rules::GetPrsVal(names[i++ % names.size()]);
    if (v != want) state.SkipWithError("wrong rule value");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetPrsValExact(benchmark::State& state) { lookup(state, fixture().exact, '2'); }
void BM_GetPrsValWildcardDepth3(benchmark::State& state) { lookup(state, fixture().wildcard, '1'); }
void BM_GetPrsValMiss(benchmark::State& state) { lookup(state, fixture().miss, 0); }

// Uses its own file and puts the previous data directory back afterwards. Each iteration reloads
// all 50,000 lines.
void BM_LoadPrsFromFile(benchmark::State& state) {
  char tmpl[] = "/tmp/vxbench.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  {
    std::ofstream out(dir + "/" + rules::kRulesFile);
    for (int i = 0; i < kLines / 2; ++i)
      out << "2host" << i << ".example.com\n1*domain" << i << ".net\n";
  }
  std::string saved = util::DataDir();
  util::SetDataDir(dir);
  for (auto _ : state) rules::LoadPrsFromFile();
  util::SetDataDir(saved);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kLines);
}

}  // namespace

// Built before the timing starts, so that no thread measures it.
[[maybe_unused]] static const bool kReady = (fixture(), true);

// ThreadRange(1, 16) runs 1, 2, 4, 8 and 16 threads.
BENCHMARK(BM_GetPrsValExact)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_GetPrsValWildcardDepth3)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_GetPrsValMiss)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_LoadPrsFromFile)->Unit(benchmark::kMillisecond);
