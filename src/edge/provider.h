// One edge provider: its ranges, the addresses that passed probing, the
// Cloudflare serving list, probe cycles and connection handout. The packages
// `cloudflare` and `cloudfront` each hold one process-wide instance.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/published.h"
#include "core/times.h"
#include "edge/cache_file.h"
#include "edge/cdn_ip.h"
#include "edge/ranges.h"

namespace cdnIp {

enum class Kind { cloudflare, cloudfront };

// Times a probe of one address: the RTT, or a value ≤ 0 when it failed.
using ProbeFn = std::function<asio::awaitable<std::chrono::nanoseconds>(std::string ip)>;

struct ProviderOptions {
  Kind kind = Kind::cloudflare;
  EdgeTimes times;
  // Unset: GetSpd with `times`.
  ProbeFn probe;
  // Connections handed out (through the dialer) and the start check (plain).
  DialFn dial = DialEdge;
  DialFn checkDial = DialPlain;
  core::WallClock clock = core::SystemNow;
  // 32 random bits; unset: the system's cryptographic source.
  std::function<std::uint32_t()> random;
  // Where cycles and their workers run; unset: the process runtime.
  std::optional<asio::any_io_executor> executor;
};

class Provider {
 public:
  static constexpr std::size_t kServingSlots = 30;
  static constexpr int kInitialTarget = 50;

  explicit Provider(ProviderOptions opts);
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // "cloudflare" or "cloudfront": the first part of every log line.
  const char* Name() const;
  // "ipv4.cache.V4.txt" or "cloudfront.ipv4.cache.V4.txt".
  const char* CacheFileName() const;

  // Loads the provider's state (see cloudflare::InitEnv, cloudfront::InitEnv).
  asio::awaitable<void> InitEnv(std::string rangeText, int workers, std::string dataDir);
  // CloudFront's loading, which never waits: the cache file fills the found set.
  void InitEnvFound(std::string rangeText, int workers, std::string dataDir);

  // Cloudflare: the serving list's slots when it has any, else the found
  // set's size; CloudFront: the found set's size.
  int GetCacheIplen();

  // One probe cycle; returns at once while another one runs.
  asio::awaitable<void> InitCacheIp();
  // Starts InitCacheIp in the background.
  void StartCycle();

  asio::awaitable<DialResult> GetCdnConn(std::string port, int n);

  // Set-up without InitEnv, for diagnostics and tests.
  void SetRanges(std::vector<IpRange> ranges);
  void SetWorkers(int workers);  // clamped to 10..100
  void SetCacheFile(std::string path);
  void SetServing(const std::vector<std::string>& ips);
  void AddFound(const std::string& ip);

  // What the provider holds now.
  std::vector<IpInfoPtr> Serving() const;  // empty slots are null
  std::vector<IpInfoPtr> Found() const;
  std::optional<std::chrono::nanoseconds> RttOf(const std::string& ip) const;
  bool CycleRunning() const { return cycle_.load() != 0; }
  // Cycles started by StartCycle that have not returned yet.
  int PendingCycles() const { return pending_.load(); }
  int TargetCount() const { return target_.load(); }
  int Workers() const { return workers_; }
  const std::string& CacheFile() const { return cacheFile_; }

 private:
  // A fixed number of slots, each emptied once (its flag set atomically);
  // replaced as a whole.
  struct ServingList {
    ServingList() = default;
    explicit ServingList(std::vector<IpInfoPtr> v);
    // The slot's address, or null once emptied.
    IpInfoPtr At(std::size_t i) const { return emptied[i].load() ? nullptr : infos[i]; }
    std::size_t n = 0;
    std::vector<IpInfoPtr> infos;
    std::unique_ptr<std::atomic<bool>[]> emptied;
  };
  struct Cycle;

  asio::awaitable<void> backgroundCycle();
  asio::awaitable<void> subProcess(std::shared_ptr<Cycle> cycle);
  // Evaluates one probe result under the lock; updates the slow run.
  void evaluateLocked(const std::string& ip, std::chrono::nanoseconds s, int& slowRun);
  void publishLocked();
  int countLocked() const;
  asio::awaitable<void> startCheck(std::optional<std::chrono::nanoseconds> best, IpInfoPtr chosen);
  asio::awaitable<DialResult> handoutFromFound(std::string port, int n,
                                               std::chrono::seconds cooling);
  std::int64_t now() const { return UnixSeconds(opts_.clock); }
  std::uint32_t random32() const;
  asio::any_io_executor executor() const;

  ProviderOptions opts_;
  std::vector<IpRange> ranges_;
  int workers_ = 10;
  std::string cacheFile_;

  // The provider lock: found set, speed table, minimum RTT, serving list
  // rebuilds.
  mutable std::mutex mu_;
  std::unordered_map<std::string, IpInfoPtr> found_;
  std::unordered_map<std::string, IpSpeedInfo> speed_;
  std::chrono::nanoseconds minRtt_ = 60s;

  core::Published<ServingList> serving_;
  std::atomic<int> cycle_{0};
  std::atomic<int> target_{kInitialTarget};
  std::atomic<std::uint32_t> rotation_{0};
  std::atomic<int> pending_{0};
};

}  // namespace cdnIp
