/*
 * Finds fast edge addresses by probing and hands out connections to them. InitEnv loads the ranges
 * and the cache file. StartCycle spawns InitCacheIp, whose subProcess workers probe chunks in a
 * seeded random order; evaluateLocked turns each RTT into a found-set entry, and publishLocked
 * writes the cache file and, for Cloudflare, rebuilds the serving list. GetCdnConn dials
 * serving-list slots in rotation for Cloudflare and the found set otherwise, retiring long-failing
 * addresses and starting a cycle when few remain. mu_ guards found_, speed_ and minRtt_, the
 * serving list is swapped whole through serving_, and cycle_ lets one cycle run at a time.
 */
#include "edge/provider.h"

#include <sys/random.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "core/channel.h"
#include "core/error.h"
#include "core/runtime.h"
#include "util/duration_text.h"
#include "util/json_file.h"
#include "util/log.h"

namespace cdnIp {
namespace {

// A probe result at or under 400ms is always accepted; a slower one is accepted only within
// kCloseToMin of the cycle's minimum.
constexpr std::chrono::nanoseconds kBigRtt = 400ms;
constexpr std::chrono::nanoseconds kCloseToMin = 100ms;
// Sort key for found addresses without an RTT this cycle, which places them after every measured
// address below 60s.
constexpr std::chrono::nanoseconds kUnmeasured = 60s;
// A worker abandons its chunk after 51 consecutive failed probes or 11 consecutive slow ones,
// since both checks are strict greater-than.
constexpr int kMaxFailRun = 50;
constexpr int kMaxSlowRun = 10;
// The Cloudflare start reads only this many leading cache lines, the same count as kServingSlots.
constexpr std::size_t kCachedCheckLines = 30;
constexpr int kStartCheckAttempts = 3;

std::string dur(std::chrono::nanoseconds d) { return util::FormatDuration(d); }

std::uint32_t systemRandom32() {
  unsigned char b[4] = {};
  // Four bytes from getrandom are assembled most significant first; a failed or short read falls
  // back to std::random_device.
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    std::random_device rd;
    return rd();
  }
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
         b[3];
}

}  // namespace

// The state one cycle shares with its workers.
struct Provider::Cycle {
  explicit Cycle(const asio::any_io_executor& ex, ChunkOrder c, int workers)
      : chunks(std::move(c)), running(workers), done(ex, 1) {}
  const ChunkOrder chunks;
  // Claims positions of chunks: each fetch_add hands one position to exactly one worker.
  std::atomic<std::uint64_t> next{0};
  // Workers still running; the worker that takes it from 1 to 0 sends done.
  std::atomic<int> running;
  core::Signal done;
};

Provider::ServingList::ServingList(std::vector<IpInfoPtr> v)
    : n(v.size()), infos(std::move(v)), emptied(std::make_unique<std::atomic<bool>[]>(n)) {
  // n is fixed to the vector's size; null entries start emptied, so At returns null for them and
  // handout skips them.
  for (std::size_t i = 0; i < n; ++i) emptied[i].store(infos[i] == nullptr);
}

Provider::Provider(ProviderOptions opts) : opts_(std::move(opts)) {
  if (!opts_.probe) {
    // The lambda captures `times` by value, so later changes to opts_ do not reach the default
    // probe.
    opts_.probe = [times = opts_.times](std::string ip) { return GetSpd(std::move(ip), times); };
  }
}

const char* Provider::Name() const {
  return opts_.kind == Kind::cloudflare ? "cloudflare" : "cloudfront";
}

const char* Provider::CacheFileName() const {
  return opts_.kind == Kind::cloudflare ? "ipv4.cache.V4.txt" : "cloudfront.ipv4.cache.V4.txt";
}

std::uint32_t Provider::random32() const {
  return opts_.random ? opts_.random() : systemRandom32();
}

asio::any_io_executor Provider::executor() const {
  return opts_.executor ? *opts_.executor : core::Runtime::Get().Executor();
}

void Provider::SetRanges(std::vector<IpRange> ranges) { ranges_ = std::move(ranges); }
// Example: 5 becomes 10 and 500 becomes 100.
void Provider::SetWorkers(int workers) { workers_ = std::clamp(workers, 10, 100); }
void Provider::SetCacheFile(std::string path) { cacheFile_ = std::move(path); }

void Provider::SetServing(const std::vector<std::string>& ips) {
  std::vector<IpInfoPtr> v;
  for (const auto& ip : ips) v.push_back(std::make_shared<IpInfo>(ip));
  // Each address gets a fresh IpInfo, and the list replaces the old one as a whole.
  serving_.Store(std::make_shared<const ServingList>(std::move(v)));
}

void Provider::AddFound(const std::string& ip) {
  std::lock_guard lock(mu_);
  found_[ip] = std::make_shared<IpInfo>(ip);
}

std::vector<IpInfoPtr> Provider::Serving() const {
  auto list = serving_.Load();
  std::vector<IpInfoPtr> out;
  for (std::size_t i = 0; i < list->n; ++i) out.push_back(list->At(i));
  return out;
}

std::vector<IpInfoPtr> Provider::Found() const {
  std::lock_guard lock(mu_);
  std::vector<IpInfoPtr> out;
  for (const auto& [ip, info] : found_) out.push_back(info);
  return out;
}

std::optional<std::chrono::nanoseconds> Provider::RttOf(const std::string& ip) const {
  std::lock_guard lock(mu_);
  auto it = speed_.find(ip);
  if (it == speed_.end()) return std::nullopt;
  return it->second.Rtt;
}

int Provider::countLocked() const {
  if (opts_.kind == Kind::cloudflare) {
    auto list = serving_.Load();
    if (list->n > 0) return static_cast<int>(list->n);
  }
  return static_cast<int>(found_.size());
}

// The serving list is read through serving_ without mu_, and an emptied slot still counts because
// n is fixed per list; only the found set needs the lock.
int Provider::GetCacheIplen() {
  if (opts_.kind == Kind::cloudflare) {
    auto list = serving_.Load();
    if (list->n > 0) return static_cast<int>(list->n);
  }
  std::lock_guard lock(mu_);
  return static_cast<int>(found_.size());
}

// ---- loading ----

void Provider::InitEnvFound(std::string rangeText, int workers, std::string dataDir) {
  SetRanges(ParseRanges(rangeText));
  SetWorkers(workers);
  SetCacheFile(dataDir + "/" + CacheFileName());
  std::string text;
  // A nonzero ReadFile result is treated as failure, so only a successful read fills the found
  // set, with every cached line and no RTT.
  if (!util::ReadFile(cacheFile_, text)) {
    {
      std::lock_guard lock(mu_);
      for (auto& line : ParseCacheFile(text)) found_[line.ip] = std::make_shared<IpInfo>(line.ip);
    }
    util::WriteStrLog("get cacheIp from file:", cacheFile_);
  }
  // Probing runs in the background; this call never waits for the cycle.
  if (GetCacheIplen() < 3) StartCycle();
}

asio::awaitable<void> Provider::InitEnv(std::string rangeText, int workers, std::string dataDir) {
  // CloudFront keeps cached addresses in the found set; Cloudflare below builds the serving list
  // from them and checks it instead.
  if (opts_.kind == Kind::cloudfront) {
    InitEnvFound(std::move(rangeText), workers, std::move(dataDir));
    co_return;
  }
  SetRanges(ParseRanges(rangeText));
  SetWorkers(workers);
  SetCacheFile(dataDir + "/" + CacheFileName());
  std::string text;
  // On a failed read no serving list is built and no start check runs; only the count decides
  // whether a cycle starts.
  if (util::ReadFile(cacheFile_, text)) {
    if (GetCacheIplen() < 3) StartCycle();
    co_return;
  }

  // Only the first lines of the file: the best addresses.
  std::size_t end = 0;
  // Example: a 40-line file stops after the 30th newline; a shorter file, or one missing its last
  // newline, is read to its end.
  for (std::size_t lines = 0; lines < kCachedCheckLines; ++lines) {
    std::size_t nl = text.find('\n', end);
    if (nl == std::string::npos) {
      end = text.size();
      break;
    }
    end = nl + 1;
  }
  std::vector<IpInfoPtr> list;
  IpInfoPtr best;
  std::optional<std::chrono::nanoseconds> bestRtt;
  for (auto& line : ParseCacheFile(std::string_view(text).substr(0, end))) {
    auto info = std::make_shared<IpInfo>(line.ip);
    list.push_back(info);
    // The best line has the lowest RTT below 400ms; lines without an RTT or slower never win, and
    // on a tie the earlier line is kept.
    if (line.rtt && *line.rtt < kBigRtt && (!bestRtt || *line.rtt < *bestRtt)) {
      bestRtt = line.rtt;
      best = info;
    }
  }
  serving_.Store(std::make_shared<const ServingList>(list));
  util::WriteStrLog("get cacheIp from file:", cacheFile_, " ", std::to_string(list.size()));
  // Without a fast line the first cached address is checked. The check runs before the count test,
  // so a failed check empties the list and the count then comes from the found set.
  if (!list.empty()) co_await startCheck(bestRtt, best ? best : list.front());
  if (GetCacheIplen() < 3) StartCycle();
}

asio::awaitable<void> Provider::startCheck(std::optional<std::chrono::nanoseconds> best,
                                           IpInfoPtr chosen) {
  // Example: a best of 120ms with a floor of 1s gives 1s plus StartCheckExtra; with no best, 400ms
  // is the base.
  std::chrono::nanoseconds base = best.value_or(kBigRtt);
  auto timeout = std::max(base, opts_.times.StartCheckFloor) + opts_.times.StartCheckExtra;
  for (int i = 0; i < kStartCheckAttempts; ++i) {
    auto [ec, conn] = co_await opts_.checkDial(chosen->Ip, "443", timeout);
    // A success closes the connection at once; it only shows that the address answers.
    if (!ec && conn) {
      conn->Close();
      co_return;
    }
    // No error but no connection is logged as end of stream.
    if (!ec) ec = core::Errc::eof;
    util::WriteStrLog(chosen->Ip, " err:", ec.message(), " ", dur(timeout));
  }
  // All three attempts failed: the empty list makes handout and the count fall back to the found
  // set.
  serving_.Store(std::make_shared<const ServingList>());
}

// ---- probe cycle ----

void Provider::StartCycle() {
  // Counted before the spawn, so PendingCycles includes it at once; backgroundCycle lowers it even
  // when InitCacheIp returns at once because a cycle already runs.
  pending_.fetch_add(1);
  core::Spawn(executor(), backgroundCycle());
}

asio::awaitable<void> Provider::backgroundCycle() {
  co_await InitCacheIp();
  pending_.fetch_sub(1);
}

asio::awaitable<void> Provider::InitCacheIp() {
  int idle = 0;
  // Only one caller moves cycle_ from 0 to 1; the others return without waiting for the running
  // cycle.
  if (!cycle_.compare_exchange_strong(idle, 1)) co_return;
  util::WriteStrLog(Name(), " initCacheIp start:", std::to_string(GetCacheIplen()));
  {
    std::lock_guard lock(mu_);
    // Each cycle measures afresh: the minimum restarts at 60s and earlier RTTs are dropped.
    minRtt_ = 60s;
    speed_.clear();
  }
  auto start = std::chrono::steady_clock::now();

  // Chunks are cut as workers take them, in a random order.
  ChunkOrder chunks(ranges_, (std::uint64_t(random32()) << 32) | random32());

  auto ex = executor();
  int workers = workers_;
  // The workers share ownership of the cycle state, because the last one still uses it after
  // sending done.
  auto cycle = std::make_shared<Cycle>(ex, std::move(chunks), workers);
  for (int i = 0; i < workers; ++i) core::Spawn(ex, subProcess(cycle));
  // Resumes once the last worker signals; the received error is ignored.
  co_await cycle->done.async_receive(asio::as_tuple(asio::use_awaitable));

  // For Cloudflare with a non-empty serving list this is the slot count, not the number found in
  // this cycle.
  int count = GetCacheIplen();
  util::WriteStrLog(Name(), " initCacheIp stop:", std::to_string(count));
  if (count > 0) {
    std::lock_guard lock(mu_);
    // Writes the cache file and, for Cloudflare, rebuilds the serving list from the found set.
    publishLocked();
  }
  // The stop target only falls: a cycle that reaches 12 of 50 lowers it to 12 for later cycles.
  if (count < target_.load()) target_.store(count);
  {
    std::lock_guard lock(mu_);
    // Published RTTs are dropped, so RttOf finds none between cycles.
    speed_.clear();
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  // A cycle holds cycle_ for at least MinCycle, so InitCacheIp calls in that time return at once;
  // example: a 10s cycle with a 60s MinCycle waits 50s more.
  if (elapsed < opts_.times.MinCycle) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(opts_.times.MinCycle - elapsed);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Only from here can another cycle start.
  cycle_.store(0);
}

asio::awaitable<void> Provider::subProcess(std::shared_ptr<Cycle> cycle) {
  bool enough = false;
  while (!enough) {
    // Positions past Size() mean every chunk is taken, and the worker ends.
    std::uint64_t idx = cycle->next.fetch_add(1);
    if (idx >= cycle->chunks.Size()) break;
    Chunk chunk;
    // A chunk that a later overlapping range also starts is skipped here and probed through that
    // range.
    if (!cycle->chunks.At(idx, chunk)) continue;
    // One value in 0..199 per chunk, passed to ChunkAddress with each index k.
    std::uint32_t r = random32() % 200;
    int failRun = 0, slowRun = 0;
    // Computed in 64 bits, so a full chunk gives 256 and k covers every index.
    std::uint64_t size = std::uint64_t(chunk.last) - chunk.first + 1;
    for (std::uint64_t k = 0; k < size; ++k) {
      std::string text = Ipv4Text(ChunkAddress(chunk, r, static_cast<std::uint32_t>(k)));
      std::chrono::nanoseconds s = co_await opts_.probe(text);
      // A result at or under zero is a failure and leaves the slow run unchanged; a success resets
      // the fail run.
      if (s <= s.zero()) {
        ++failRun;
      } else {
        std::lock_guard lock(mu_);
        evaluateLocked(text, s, slowRun);
        failRun = 0;
      }
      if (failRun > kMaxFailRun) {
        util::WriteStrLog(Name(), " ip:", text, " failCount>50");
        break;
      }
      if (slowRun > kMaxSlowRun) {
        util::WriteStrLog(Name(), " ip:", text, " bigRttCount>10");
        break;
      }
      // Reaching the target ends this worker for the rest of the cycle, not just this chunk; the
      // other workers stop at their own next check.
      if (GetCacheIplen() >= target_.load()) {
        enough = true;
        break;
      }
    }
  }
  // fetch_sub returns the old value, so only the last worker to finish sends done.
  if (cycle->running.fetch_sub(1) == 1) cycle->done.try_send(boost::system::error_code());
}

void Provider::evaluateLocked(const std::string& ip, std::chrono::nanoseconds s, int& slowRun) {
  // A new minimum tightens the closeness test: addresses already timed above 400ms and now more
  // than 100ms over the minimum leave the found set but stay in speed_.
  if (s < minRtt_) {
    minRtt_ = s;
    util::WriteStrLog(Name(), " minRtt ip:", ip, " rtt:", dur(s));
    for (const auto& [other, info] : speed_) {
      if (info.Rtt > kBigRtt && info.Rtt - minRtt_ > kCloseToMin) {
        util::WriteStrLog(Name(), " delete bigRtt ip:", other, " rtt:", dur(info.Rtt));
        found_.erase(other);
      }
    }
  }
  // Example: with a 380ms minimum, 450ms is 70ms over and accepted; with a 300ms minimum it is
  // 150ms over and counts as slow.
  if (s <= kBigRtt || s - minRtt_ <= kCloseToMin) {
    speed_[ip] = IpSpeedInfo{s};
    util::WriteStrLog(Name(), " add ip:", ip, " rtt:", dur(s));
    // An address already found keeps its IpInfo, and with it its handout state.
    if (!found_.count(ip)) found_.emplace(ip, std::make_shared<IpInfo>(ip));
    slowRun = 0;
  } else {
    util::WriteStrLog(Name(), " bigRtt ip:", ip, " rtt:", dur(s));
    ++slowRun;
  }
}

void Provider::publishLocked() {
  // Without new finds the cache file keeps the addresses it has: writing it
  // empty would lose them for the next start.
  if (found_.empty()) return;
  struct Entry {
    CacheLine line;
    IpInfoPtr info;
  };
  std::vector<Entry> entries;
  entries.reserve(found_.size());
  for (const auto& [ip, info] : found_) {
    CacheLine line{ip, std::nullopt};
    // Found addresses without an RTT this cycle, such as those loaded from the cache, sort as 60s.
    if (auto it = speed_.find(ip); it != speed_.end()) line.rtt = it->second.Rtt;
    entries.push_back({std::move(line), info});
  }
  // Stable, so equal RTTs keep the map's iteration order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.line.rtt.value_or(kUnmeasured) < b.line.rtt.value_or(kUnmeasured);
  });
  std::vector<CacheLine> lines;
  lines.reserve(entries.size());
  for (const auto& e : entries) lines.push_back(e.line);
  // The file lists every found address, fastest first, written atomically with mode 0600.
  if (!cacheFile_.empty()) util::WriteFileAtomic(cacheFile_, FormatCacheFile(lines), 0600);
  if (opts_.kind != Kind::cloudflare) return;
  std::vector<IpInfoPtr> list;
  // Cloudflare serves the fastest 30; any others are kept only in the file.
  for (std::size_t i = 0; i < entries.size() && i < kServingSlots; ++i) {
    list.push_back(entries[i].info);
    util::WriteStrLog("cloudflare", " add ip:", FormatCacheLine(entries[i].line));
  }
  serving_.Store(std::make_shared<const ServingList>(std::move(list)));
  // Cleared so that the next cycle's finds alone build the next list; CloudFront keeps its found
  // set as the handout pool.
  found_.clear();
}

// ---- handout ----

asio::awaitable<DialResult> Provider::GetCdnConn(std::string port, int n) {
  // CloudFront always hands out from the found set; Cloudflare does so only while its serving list
  // is empty.
  if (opts_.kind == Kind::cloudfront) {
    co_return co_await handoutFromFound(std::move(port), n, opts_.times.CloudfrontCooling);
  }
  auto list = serving_.Load();
  std::size_t len = list->n;
  if (len == 0)
    co_return co_await handoutFromFound(std::move(port), n, opts_.times.CloudflareCooling);
  const std::int64_t cooling = opts_.times.CloudflareCooling.count();
  const std::int64_t retire = opts_.times.CloudflareRetire.count();
  for (std::size_t step = 0; step < len; ++step) {
    // Each step takes the next slot from a counter that concurrent calls share; example: with 4
    // slots and the counter at 6, the first slot tried is 3.
    std::size_t idx = (rotation_.fetch_add(1) + 1u) % len;
    IpInfoPtr info = list->At(idx);
    if (!info) continue;
    // Slots used within the cooling period are skipped, and skipping does not use up n.
    if (now() - info->Last.load() < cooling) continue;
    auto [ec, conn] = co_await GetConnByIp(info, port, opts_.times, opts_.dial, opts_.clock);
    if (!ec) co_return DialResult{{}, conn};
    // n counts failed dials: the n-th failure returns its error, while with n ≤ 0 no failure
    // matches 1 and every slot is tried.
    if (n == 1) co_return DialResult{ec, nullptr};
    if (core::IsUnreachable(ec)) co_return DialResult{ec, nullptr};
    std::int64_t last = info->Last.load();
    // A failed slot whose Last is nonzero and at least CloudflareRetire seconds old is emptied in
    // this list only; exchange lets only the first caller log it.
    if (last > 0 && now() - last >= retire) {
      if (!list->emptied[idx].exchange(true)) {
        util::WriteStrLog("cloudflare", " delete ip:", info->Ip);
      }
    }
    --n;
  }
  // Every slot was skipped or failed: a cycle starts if none runs and the count, emptied slots
  // included, is below 3.
  if (cycle_.load() == 0 && GetCacheIplen() < 3) StartCycle();
  co_return DialResult{core::Errc::eof, nullptr};
}

asio::awaitable<DialResult> Provider::handoutFromFound(std::string port, int n,
                                                       std::chrono::seconds coolingAge) {
  const bool cloudfront = opts_.kind == Kind::cloudfront;
  std::vector<IpInfoPtr> entries;
  {
    std::lock_guard lock(mu_);
    entries.reserve(found_.size());
    // The found set is copied under mu_ and dialed without it, so cycles and other handouts can
    // change it in the meantime.
    for (const auto& [ip, info] : found_) entries.push_back(info);
  }
  if (cloudfront) {
    // The map's order is fixed between changes; a random start spreads the
    // connections as a changing iteration order would.
    if (!entries.empty()) {
      // Example: 5 entries and a random value of 12 start at the third entry.
      std::rotate(entries.begin(), entries.begin() + random32() % entries.size(), entries.end());
    }
  }
  const std::size_t k = entries.size();
  const std::int64_t cooling = coolingAge.count();
  const std::int64_t retire = opts_.times.CloudfrontRetire.count();
  for (const auto& info : entries) {
    if (now() - info->Last.load() < cooling) continue;
    auto [ec, conn] = co_await GetConnByIp(info, port, opts_.times, opts_.dial, opts_.clock);
    if (!ec) co_return DialResult{{}, conn};
    if (n == 1) co_return DialResult{ec, nullptr};
    if (core::IsUnreachable(ec)) co_return DialResult{ec, nullptr};
    if (cloudfront) {
      std::int64_t last = info->Last.load();
      if (last > 0 && now() - last >= retire) {
        bool removed = false;
        {
          std::lock_guard lock(mu_);
          auto it = found_.find(info->Ip);
          // Only the same IpInfo is removed; if the entry was replaced in the meantime, the new
          // one stays.
          if (it != found_.end() && it->second == info) {
            found_.erase(it);
            removed = true;
          }
        }
        if (removed) util::WriteStrLog("cloudfront", " delete ip:", info->Ip);
      }
    }
    --n;
  }
  // k is the snapshot's size; Cloudflare's fallback through this path never starts a cycle here.
  if (cloudfront && cycle_.load() == 0 && k < 3) StartCycle();
  co_return DialResult{core::Errc::eof, nullptr};
}

}  // namespace cdnIp
