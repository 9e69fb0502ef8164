#include "rules/rules.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/address.h"
#include "core/published.h"
#include "core/runtime.h"
#include "util/duration_text.h"
#include "util/json_file.h"
#include "util/log.h"
#include "util/process_info.h"

namespace rules {
namespace {

namespace asio = boost::asio;

std::atomic<ProxyMode> gProxyMode{ProxyMode::Unset};

// Both maps of one load, published in one step: a lookup sees the rule map
// and the wildcard map of the same load.
struct Maps {
  std::shared_ptr<RuleMap> ruleMap = std::make_shared<RuleMap>();
  std::shared_ptr<const WildcardMap> wildcardRules = std::make_shared<const WildcardMap>();
};

core::Published<Maps>& current() {
  // Never destroyed: tasks may still use it while static destructors run.
  static auto* v = new core::Published<Maps>();
  return *v;
}

// Bumped after every publication. A lookup compares it with the version its
// thread last took and only then loads the published value again: the common
// path touches no shared reference count, which would bounce one cache line
// between all cores.
std::atomic<std::uint64_t> gVersion{0};

void publish(Maps maps) {
  current().Store(std::move(maps));
  gVersion.fetch_add(1, std::memory_order_release);
}

// The maps of this thread's last lookup, refreshed when a load published new
// ones; they stay alive while the thread holds them.
const Maps& currentMaps() {
  thread_local std::shared_ptr<const Maps> cached;
  thread_local std::uint64_t cachedVersion = 0;
  std::uint64_t v = gVersion.load(std::memory_order_acquire);
  if (!cached || v != cachedVersion) {
    cached = current().Load();
    cachedVersion = v;
  }
  return *cached;
}

std::mutex gLoadLock;

std::string rulesPath() { return util::DataPath(kRulesFile); }

// Reads the rules file; empty when it is missing, unreadable or too large. A
// read error part-way keeps what was read. `intact` is false when a file is
// there but could not be read whole: it must not be replaced by the defaults.
std::string readRulesFile(const std::string& path, bool& intact) {
  std::string out;
  intact = true;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    intact = errno == ENOENT;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    intact = false;
    ::close(fd);
    return out;
  }
  std::uint64_t want = std::max<std::uint64_t>(static_cast<std::uint64_t>(st.st_size) + 1, 512);
  if (want >= kMaxRulesFile) {
    intact = false;
    ::close(fd);
    return out;
  }
  out.reserve(static_cast<std::size_t>(want));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) intact = false;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same limit.
    if (out.size() + 1 >= kMaxRulesFile) {
      out.clear();
      intact = false;
      break;
    }
  }
  ::close(fd);
  return out;
}

// Appends one line with a single write: with O_APPEND it lands whole.
bool appendLine(std::string line) {
  int fd = ::open(rulesPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  line.push_back('\n');
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(line.size());
}

void learnOne(std::string_view entry) {
  if (entry.size() < 2) return;
  char value = entry.front();
  std::string_view host = entry.substr(1);
  if (core::IsIpLiteral(host)) return;
  auto maps = current().Load();
  auto [shard, old, found] = maps->ruleMap->get(host);
  (void)old;
  if (found) return;
  maps->ruleMap->setI(shard, std::string(host), Rule{value, RuleFrom::learned, 0});
  appendLine(std::string(entry));
}

}  // namespace

bool AddUserRule(const std::string& host, char value) {
  if ((value != kDirect && value != kProxy) || host.empty() ||
      host.find_first_of("\r\n") != std::string::npos) {
    return false;
  }
  current().Load()->ruleMap->set(host, Rule{value, RuleFrom::added, 0});
  return appendLine(std::string(1, value) + host);
}

ProxyMode CurrentProxyMode() { return gProxyMode.load(std::memory_order_acquire); }
void SetProxyMode(ProxyMode mode) { gProxyMode.store(mode, std::memory_order_release); }

void LoadPrsFromFile() {
  std::unique_lock lock(gLoadLock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  auto start = std::chrono::steady_clock::now();
  auto exact = std::make_shared<RuleMap>();
  WildcardMap wildcard;
  std::string path = rulesPath();
  bool intact = true;
  int count = ParseRulesText(readRulesFile(path, intact), *exact, wildcard);
  if (count == 0) {
    std::string text = DefaultRulesText();
    ParseRulesText(text, *exact, wildcard);
    // A file that is there but could not be read stays: it may hold the
    // user's rules. The defaults apply until it can be read.
    if (!intact) {
      util::WriteStrLog("LoadPrsFromFile read:", path);
    } else if (auto ec = util::WriteFileAtomic(path, text, 0600)) {
      util::WriteStrLog("LoadPrsFromFile os.WriteFile:", ec.message());
    }
  }
  publish(Maps{std::move(exact), std::make_shared<const WildcardMap>(std::move(wildcard))});
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  util::WriteStrLog("加载规则成功:", std::to_string(count), "条 用时:", util::FormatDuration(took));
  ::malloc_trim(0);
}

namespace {

// The wildcard rule covering `host` (the longest domain), or null.
const WildcardMap::value_type* findWildcard(const WildcardMap& wild, std::string_view host) {
  if (wild.empty()) return nullptr;
  if (auto it = wild.find(host); it != wild.end()) return &*it;
  for (std::size_t dot = host.find('.'); dot != std::string_view::npos;
       dot = host.find('.', dot + 1)) {
    if (auto it = wild.find(host.substr(dot + 1)); it != wild.end()) return &*it;
  }
  return nullptr;
}

}  // namespace

char GetPrsVal(std::string_view host) {
  if (CurrentProxyMode() == ProxyMode::Global) return kProxy;
  const Maps& maps = currentMaps();
  if (auto [shard, r, found] = maps.ruleMap->get(host); found) return r.value;
  const auto* w = findWildcard(*maps.wildcardRules, host);
  return w ? w->second.value : 0;
}

std::string RuleName(std::string_view host) {
  if (CurrentProxyMode() == ProxyMode::Global) return {};
  const Maps& maps = currentMaps();
  std::string text;
  Rule r;
  if (auto [shard, exact, found] = maps.ruleMap->get(host); found) {
    r = exact;
    text = std::string(1, r.value) + std::string(host);
  } else if (const auto* w = findWildcard(*maps.wildcardRules, host)) {
    r = w->second;
    text = std::string(1, r.value) + "*" + w->first;
  } else {
    return {};
  }
  switch (r.from) {
    case RuleFrom::learned: return "learned: " + text;
    case RuleFrom::added: return "added: " + text;
    case RuleFrom::file: break;
  }
  return "line " + std::to_string(r.line) + ": " + text;
}

core::Channel<std::string>& learnQueue() {
  static auto* q = new core::Channel<std::string>(core::Runtime::Get().Executor(), 128);
  return *q;
}

asio::awaitable<void> prsLoop() {
  auto& q = learnQueue();
  for (;;) {
    auto [ec, entry] = co_await q.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    learnOne(entry);
  }
}

void StartPrsLoop() {
  static std::once_flag once;
  std::call_once(once, [] { core::Spawn(prsLoop()); });
}

}  // namespace rules
