/*
 * Resolves host names through a chain: an IP literal first, then the hosts map, then a sharded
 * cache of per-name records, and only then the configured DNS servers. The DNS servers are queried
 * at the same time, and the first non-empty answer wins. Each cache record is a shared HostIps
 * whose address set is replaced whole. Its T field marks the last lookup in Unix seconds of the
 * injected clock, and its async mutex makes lookups of one name run one at a time. Names whose
 * every address has a nonzero class are offered to a bounded channel that updateDnsSync drains to
 * refresh them. initDns fills the server list by racing two candidate groups, and initEnv loads
 * the hosts map; while the server list is empty, every DNS lookup returns nothing.
 */
#include "dns/resolver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/address.h"
#include "core/error.h"
#include "core/runtime.h"
#include "dns/message.h"
#include "rules/china.h"
#include "util/duration_text.h"
#include "util/json_file.h"
#include "util/log.h"

namespace resolver {
namespace {

// as_tuple makes each awaited async_receive yield an (error_code, value) tuple instead of
// throwing, so a closed channel ends the receiving loops through their ec checks.
const auto kToken = asio::as_tuple(asio::use_awaitable);
using Texts = std::vector<std::string>;
using TextChannel = core::Channel<Texts>;
// Capacity of the refresh queue. LookupCached offers to it with try_send outside any co_await, so
// a lookup never suspends on this queue.
constexpr std::size_t kRefreshQueue = 128;

}  // namespace

// Min starts at the largest uint8_t and Max at 0 so that the first address sets both; an empty
// list leaves Min 255 and Max 0. Example: classes 1 and 0 give Min 0 and Max 1, so LookupCached
// queues no refresh.
IpSet classify(const std::vector<asio::ip::address>& ips) {
  IpSet s;
  s.Min = 255;
  s.Max = 0;
  for (const auto& ip : ips) {
    std::uint8_t c = rules::IpIsChina(ip);
    s.Ips.push_back({ip, c});
    s.Min = std::min(s.Min, c);
    s.Max = std::max(s.Max, c);
  }
  return s;
}

// The record is not put into the cache and keeps T = 0; LookupCached builds a fresh one for every
// literal it sees.
HostIpsPtr newHostIp(const std::vector<asio::ip::address>& ips) {
  auto h = std::make_shared<HostIps>();
  h->Set(classify(ips));
  return h;
}

// Each field forwards to the dnsq query of its transport. A Resolver built with other functions
// uses those instead, and an empty one makes getDnsResultFromServer report protocol_not_supported.
Transports Transports::Default() {
  Transports t;
  t.udp = [](core::ContextPtr ctx, std::string server, std::string name, std::uint16_t type) {
    return dnsq::QueryByUdp(std::move(ctx), std::move(server), std::move(name), type);
  };
  t.https = [](core::ContextPtr ctx, std::string server, std::string name, std::uint16_t type) {
    return dnsq::QueryByHttps(std::move(ctx), std::move(server), std::move(name), type);
  };
  t.tls = [](core::ContextPtr ctx, std::string server, std::string name, std::uint16_t type) {
    return dnsq::QueryByTls(std::move(ctx), std::move(server), std::move(name), type);
  };
  t.h3 = [](core::ContextPtr ctx, std::string server, std::string name, std::uint16_t type) {
    return dnsq::QueryByH3(std::move(ctx), std::move(server), std::move(name), type);
  };
  return t;
}

// The refresh channel is created here behind a shared_ptr, with room for 128 pending (host,
// record) pairs.
Resolver::Resolver(asio::any_io_executor ex, Transports t, Times times, core::WallClock clock)
    : ex_(std::move(ex)),
      transports_(std::move(t)),
      times_(times),
      clock_(std::move(clock)),
      refresh_(std::make_shared<core::Channel<std::pair<std::string, HostIpsPtr>>>(
          ex_, kRefreshQueue)) {}

// Whole seconds since the epoch of the injected clock; the T fields and negativeMemory are
// compared in this unit.
std::int64_t Resolver::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

// Returns the record even when its address set is still empty.
HostIpsPtr Resolver::Cached(const std::string& host) const {
  auto [i, rec, found] = cache_.get(host);
  return found ? rec : nullptr;
}

HostIpsPtr Resolver::LookupCached(const std::string& host, HostIpsPtr& rec) {
  // ParseIp accepts link-local zones, and a literal never touches the hosts map or the cache.
  if (auto literal = core::ParseIp(host, core::Zone::linkLocal)) return newHostIp({*literal});

  auto hosts = hosts_.Load();
  if (auto it = hosts->find(host); it != hosts->end()) return it->second;

  // get also returns the shard, so that setI inserts into that same shard.
  auto [shard, found_rec, found] = cache_.get(host);
  rec = found_rec;
  // A miss still creates and caches an empty record, so the caller gets a record whose lock and T
  // govern the DNS lookup that follows.
  if (!found) {
    rec = std::make_shared<HostIps>();
    cache_.setI(shard, host, rec);
  }
  auto set = rec->Get();
  // An empty set means no lookup has succeeded yet; rec is still filled in for the caller.
  if (set->Ips.empty()) return nullptr;
  // All addresses domestic or local: keep them fresh in the background.
  if (set->Min != 0) refresh_->try_send(boost::system::error_code{}, std::pair{host, rec});
  return rec;
}

asio::awaitable<HostIpsPtr> Resolver::GetIpByHost(std::string host) {
  HostIpsPtr rec;
  // On a miss, rec holds the cache record, because LookupCached sets it before it returns null.
  if (auto hit = LookupCached(host, rec)) co_return hit;
  // Negative memory: a failed lookup stores T, so for negativeMemory seconds (30 by default) the
  // name answers null without a query. Example: with T = 1000 and now 1020, 20 < 30 gives null; at
  // 1030 the query runs. A new record has T = 0 and goes on to the query.
  if (now() - rec->T.load() < times_.negativeMemory.count()) co_return nullptr;

  // The guard holds the per-name lock across the query and the update until the coroutine returns.
  auto guard = co_await rec->l.Lock();
  auto ips = co_await getIpsByHost(host);
  // T is stamped before the failure check, so a failure also starts the negative-memory window.
  rec->T.store(now());
  if (!ips) co_return nullptr;
  rec->Set(classify(*ips));
  co_return rec;
}

asio::awaitable<void> Resolver::updateDnsSync() {
  for (;;) {
    auto [ec, req] = co_await refresh_->async_receive(kToken);
    if (ec) co_return;
    auto& [host, rec] = req;
    // Skips a record looked up within the last second, which drops duplicates queued while a
    // lookup was running. Example: with T = 500 and now 501, 501 >= 501 skips it; at 502 it is
    // refreshed.
    if (rec->T.load() + 1 >= now()) continue;
    auto ips = co_await getIpsByHost(host);
    if (ips) rec->Set(classify(*ips));
    // A failed refresh keeps the old addresses but still stamps T.
    rec->T.store(now());
  }
}

asio::awaitable<std::optional<std::vector<asio::ip::address>>> Resolver::getIpsByHost(
    std::string host) {
  // AAAA is asked only when A yields no parseable address.
  for (std::uint16_t type : {dnsq::kTypeA, dnsq::kTypeAAAA}) {
    auto texts = co_await getDnsResultFromDnsServer(host, type);
    if (!texts) continue;
    std::vector<asio::ip::address> ips;
    for (const auto& t : *texts) {
      boost::system::error_code bec;
      auto ip = asio::ip::make_address(t, bec);
      if (bec) {
        util::WriteStrLog(host, " get bad ip:", t);
        continue;
      }
      ips.push_back(ip);
    }
    if (!ips.empty()) co_return ips;
  }
  // Reached when both types failed or gave only unparseable texts.
  util::WriteStrLog(host, " DNS FAIL");
  co_return std::nullopt;
}

asio::awaitable<void> Resolver::queryTask(core::ContextPtr ctx, std::string entry, std::string name,
                                          std::uint16_t type, std::shared_ptr<TextChannel> out) {
  // Only time-outs are retried. A failure faster than QueryTimeout is logged and ends the task,
  // and so does a cancelled context.
  for (int attempt = 0; attempt < times_.attempts; ++attempt) {
    auto start = core::SteadyClock::now();
    auto r = co_await getDnsResultFromServer(ctx, entry, name, type);
    // A successful exchange ends the task even with no answers. Only a non-empty answer cancels
    // the shared context, which stops the other servers' tasks.
    if (!r.ec) {
      bool any = !r.answers.empty();
      out->try_send(boost::system::error_code{}, std::move(r.answers));
      if (any) ctx->Cancel();
      co_return;
    }
    if (ctx->Err() == core::Errc::canceled) break;
    if (core::SteadyClock::now() - start < times_.query.QueryTimeout) {
      util::WriteStrLog(name, " getDnsResultFromServer:", entry, " ", r.ec.message());
      break;
    }
  }
  // Every path sends exactly one result, empty on failure. getDnsResultFromDnsServer relies on
  // this when it receives once per server.
  out->try_send(boost::system::error_code{}, Texts{});
}

asio::awaitable<std::optional<std::vector<std::string>>> Resolver::getDnsResultFromDnsServer(
    std::string name, std::uint16_t type) {
  auto servers = servers_.Load();
  if (servers->empty()) co_return std::nullopt;
  auto ctx = core::Context::WithCancel(core::Context::Background());
  // The buffer holds one result per server, so each queryTask's single try_send has room.
  auto results = std::make_shared<TextChannel>(ex_, servers->size());
  // All servers are queried at once, each in its own task sharing ctx.
  for (const auto& entry : *servers) core::Spawn(ex_, queryTask(ctx, entry, name, type, results));
  for (std::size_t i = 0; i < servers->size(); ++i) {
    auto [ec, texts] = co_await results->async_receive(kToken);
    if (ec) break;
    // The first non-empty answer wins, and the task that produced it has already cancelled the
    // others. Empty answers only count down until every server has reported.
    if (!texts.empty()) co_return texts;
  }
  co_return std::nullopt;
}

asio::awaitable<dnsq::QueryResult> Resolver::getDnsResultFromServer(core::ContextPtr ctx,
                                                                    std::string entry,
                                                                    std::string name,
                                                                    std::uint16_t type) {
  const QueryFn* fn = nullptr;
  if (!entry.empty()) {
    switch (entry[0]) {
      case '0': fn = &transports_.https; break;
      case '1': fn = &transports_.tls; break;
      case '2': fn = &transports_.udp; break;
      case '3': fn = &transports_.h3; break;
    }
  }
  if (fn == nullptr) co_return dnsq::QueryResult{core::Errc::eof, {}};
  if (!*fn)
    co_return dnsq::QueryResult{std::make_error_code(std::errc::protocol_not_supported), {}};
  co_return co_await (*fn)(std::move(ctx), entry.substr(1), std::move(name), type);
}

asio::awaitable<std::chrono::steady_clock::duration> Resolver::getDnsTtl(core::ContextPtr ctx,
                                                                         std::string candidate,
                                                                         std::string probeName) {
  // A race that has been decided cancels ctx and may let the resolver go:
  // nothing of it is read once ctx is cancelled.
  const auto slow = times_.slowServer;
  // Stops early once the race is decided. Otherwise it makes at most three probes and returns the
  // elapsed time of the first successful one, which does not include failed attempts.
  for (int attempt = 0; attempt < 3 && !ctx->Err(); ++attempt) {
    auto start = core::SteadyClock::now();
    auto r = co_await getDnsResultFromServer(ctx, candidate, probeName, dnsq::kTypeA);
    if (!r.ec) co_return core::SteadyClock::now() - start;
  }
  // slowServer serves as a marker that the check in getDnsServer reads as "no answer".
  co_return slow;
}

asio::awaitable<std::string> Resolver::getDnsServer(std::vector<std::string> candidates,
                                                    std::string probeName) {
  if (candidates.empty()) co_return std::string();
  auto ctx = core::Context::WithCancel(core::Context::Background());
  auto results = std::make_shared<core::Channel<std::string>>(ex_, candidates.size());
  for (const auto& c : candidates) {
    // checkDnsTtl: a candidate that never answered puts the empty text.
    auto check = [](Resolver* self, core::ContextPtr ctx, std::string c, std::string probe,
                    std::shared_ptr<core::Channel<std::string>> out) -> asio::awaitable<void> {
      const auto slow = self->times_.slowServer;
      auto d = co_await self->getDnsTtl(ctx, c, probe);
      if (d == slow) {
        out->try_send(boost::system::error_code{}, std::string());
        co_return;
      }
      util::WriteStrLog(
          "DNS:", c, " ",
          util::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d)));
      out->try_send(boost::system::error_code{}, c);
    };
    core::Spawn(ex_, check(this, ctx, c, probeName, results));
  }
  // Results arrive in completion order, so the first non-empty one is the candidate that answered
  // first; cancelling ctx ends the other checks.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto [ec, chosen] = co_await results->async_receive(kToken);
    if (ec) break;
    if (!chosen.empty()) {
      ctx->Cancel();
      co_return chosen;
    }
  }
  // Empty when no candidate answered within its three probes.
  co_return std::string();
}

asio::awaitable<void> Resolver::initDns(std::vector<std::string> groupA,
                                        std::vector<std::string> groupB, std::string probeName) {
  // Room for both group results; each race task sends exactly one.
  auto results = std::make_shared<core::Channel<std::string>>(ex_, 2);
  auto race = [](Resolver* self, std::vector<std::string> group, std::string probe,
                 std::shared_ptr<core::Channel<std::string>> out) -> asio::awaitable<void> {
    auto chosen = co_await self->getDnsServer(std::move(group), std::move(probe));
    out->try_send(boost::system::error_code{}, std::move(chosen));
  };
  core::Spawn(ex_, race(this, std::move(groupA), probeName, results));
  core::Spawn(ex_, race(this, std::move(groupB), probeName, results));
  std::vector<std::string> list;
  // list keeps the winners in finishing order, at most two, and skips a group that found none.
  for (int i = 0; i < 2; ++i) {
    auto [ec, chosen] = co_await results->async_receive(kToken);
    if (ec) break;
    if (!chosen.empty()) list.push_back(chosen);
  }
  std::string joined;
  for (const auto& e : list) joined += (joined.empty() ? "" : ",") + e;
  // Replaces the server list even when it ends up empty.
  servers_.Store(std::move(list));
  util::WriteStrLog("DNSSERVER:", joined);
}

void Resolver::initEnv(const std::string& path) {
  std::string text;
  // A true result from ReadFile, or a text shorter than six characters, stores an empty hosts map,
  // so LookupCached still finds a map to search.
  if (util::ReadFile(path, text) || text.size() < 6) {
    hosts_.Store(std::map<std::string, HostIpsPtr>{});
    return;
  }
  util::WriteStrLog("load DNS from:", path);
  hosts_.Store(ParseHosts(text));
}

Resolver& Default() {
  // Created on first use with the runtime's executor and never deleted, so background tasks can
  // rely on it until the process ends.
  static Resolver* r = new Resolver(core::Runtime::Get().Executor());
  return *r;
}

}  // namespace resolver
