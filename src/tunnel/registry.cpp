// The registry: the current server and its budget, the session lists, and
// finding or opening a session for a new stream.
#include "tunnel/registry.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/address.h"
#include "core/runtime.h"
#include "dialer/dialer.h"
#include "tunnel/upgrade_head.h"
#include "util/log.h"

namespace tunnel {

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Host and port of a server list URL ("https://host:port/path"), and the host
// alone. A URL without a port gets its scheme's.
void splitUrl(const std::string& url, std::string& hostPort, std::string& host) {
  std::string_view rest = url;
  std::string_view scheme;
  if (auto at = rest.find("://"); at != std::string_view::npos) {
    scheme = rest.substr(0, at);
    rest.remove_prefix(at + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string h, p;
  if (dialer::SplitHostPort(rest, h, p) || p.empty()) {
    h = std::string(rest);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    p = scheme == "http" ? "80" : "443";
  }
  host = h;
  hostPort = core::JoinHostPort(h, p);
}

}  // namespace

bool TokenQueue::TryTake() {
  std::lock_guard lock(mu_);
  if (avail_ == 0) return false;
  --avail_;
  return true;
}

void TokenQueue::Put() {
  std::lock_guard lock(mu_);
  if (avail_ < cap_) ++avail_;
}

int TokenQueue::Available() {
  std::lock_guard lock(mu_);
  return avail_;
}

Registry::Registry(TunnelTimes t, Opener o)
    : times(t),
      opener(std::move(o)),
      ex(core::Runtime::Get().Executor()),
      pingNs_(std::chrono::nanoseconds(t.PingOther).count()) {
  // No budget until a server is current.
  tokens_.Store(std::make_shared<TokenQueue>(0));
  fast_.reserve(200);
  slow_.reserve(100);
}

void Registry::SetCurrent(const CdnInfo& e) {
  CdnInfo rec;
  rec.Id = e.Id;
  rec.Name = e.Name;
  std::string urlHost;
  splitUrl(e.Url, rec.Url, urlHost);
  rec.Host = e.Host.empty() ? urlHost : e.Host;
  rec.Cdn = e.Cdn;
  const auto ping = e.Cdn == "1"   ? times.PingKind1
                    : e.Cdn == "2" ? times.PingKind2
                                   : times.PingOther;
  // The new record first, so that openers from here on neither pick nor open
  // sessions of the old server.
  current_.Store(std::make_shared<const CdnInfo>(rec));
  // Whether the new server can be reached is not known yet.
  lastFailNs_ = 0;
  lastOpenNs_ = 0;
  pingNs_ = std::chrono::nanoseconds(ping).count();
  tokens_.Store(std::make_shared<TokenQueue>(kSessionBudget));
  for (auto& s : slowSessions()) s->Close();
  for (auto& s : fastSessions()) {
    if (s->sid != rec.Id) s->Close();
  }
}

void Registry::SetSessionQuery(std::string_view id, std::string_view token) {
  query_.Store(MakeSessionQuery(id, token));
}

// ---- the registry's lists ----

void Registry::addFast(const std::shared_ptr<websocketConn>& s) {
  std::lock_guard lock(listMu_);
  for (std::size_t i = 0; i < fast_.size(); ++i) {
    if (!fast_[i]) {
      fast_[i] = s;
      s->index = static_cast<int>(i);
      s->inSlow = false;
      return;
    }
  }
  fast_.push_back(s);
  s->index = static_cast<int>(fast_.size() - 1);
  s->inSlow = false;
}

bool Registry::moveToSlow(websocketConn* s) {
  std::shared_ptr<websocketConn> held;
  std::lock_guard lock(listMu_);
  // Checked under the lock: of two callers at once only one moves it.
  if (s->inSlow || s->index < 0 || static_cast<std::size_t>(s->index) >= fast_.size() ||
      fast_[s->index].get() != s) {
    return false;
  }
  held = std::move(fast_[s->index]);
  for (std::size_t i = 0; i < slow_.size(); ++i) {
    if (!slow_[i]) {
      slow_[i] = std::move(held);
      s->index = static_cast<int>(i);
      s->inSlow = true;
      return true;
    }
  }
  slow_.push_back(std::move(held));
  s->index = static_cast<int>(slow_.size() - 1);
  s->inSlow = true;
  return true;
}

void Registry::remove(websocketConn* s) {
  std::shared_ptr<websocketConn> held;  // freed outside the lock
  std::lock_guard lock(listMu_);
  if (s->index < 0) return;
  auto& list = s->inSlow ? slow_ : fast_;
  if (static_cast<std::size_t>(s->index) < list.size() && list[s->index].get() == s) {
    held = std::move(list[s->index]);
  } else {
    util::WriteStrLog("bad index:", std::to_string(s->index));
  }
  s->index = -1;
}

bool Registry::inFast(const websocketConn* s) {
  std::lock_guard lock(listMu_);
  return !s->inSlow && s->index >= 0 && static_cast<std::size_t>(s->index) < fast_.size() &&
         fast_[s->index].get() == s;
}

std::vector<std::shared_ptr<websocketConn>> Registry::fastSessions() const {
  std::lock_guard lock(listMu_);
  std::vector<std::shared_ptr<websocketConn>> out;
  for (auto& s : fast_)
    if (s) out.push_back(s);
  return out;
}

std::vector<std::shared_ptr<websocketConn>> Registry::slowSessions() const {
  std::lock_guard lock(listMu_);
  std::vector<std::shared_ptr<websocketConn>> out;
  for (auto& s : slow_)
    if (s) out.push_back(s);
  return out;
}

std::size_t Registry::fastCount() const { return fastSessions().size(); }
std::size_t Registry::slowCount() const { return slowSessions().size(); }
std::size_t Registry::openStreams() const {
  std::size_t n = 0;
  for (const auto& list : {fastSessions(), slowSessions()}) {
    for (const auto& s : list) n += static_cast<std::size_t>(std::max(0, s->getConnCount()));
  }
  return n;
}

void Registry::closeAll() {
  for (auto& s : fastSessions()) s->Close();
  for (auto& s : slowSessions()) s->Close();
}

std::size_t Registry::closeNotFrom(const std::vector<asio::ip::address>& sources) {
  std::size_t n = 0;
  for (const auto& list : {fastSessions(), slowSessions()}) {
    for (const auto& s : list) {
      auto ip = core::Unmapped(s->conn->LocalAddr().ip);
      bool kept = false;
      for (const auto& a : sources) kept = kept || core::Unmapped(a) == ip;
      if (kept || s->closed()) continue;
      s->Close();
      ++n;
    }
  }
  return n;
}

// ---- whether the tunnel can be reached ----

namespace {
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             core::SteadyClock::now().time_since_epoch())
      .count();
}
}  // namespace

void Registry::noteOpening(bool opened) { (opened ? lastOpenNs_ : lastFailNs_) = nowNs(); }

bool Registry::sessionUp() const {
  auto cur = Current();
  if (!cur) return false;
  for (const auto& list : {fastSessions(), slowSessions()}) {
    for (const auto& s : list) {
      if (s->sid == cur->Id && !s->closed()) return true;
    }
  }
  return false;
}

// A session that is up carries streams whatever became of other openings
// (the budget, a server that refuses some connections), so only a failure
// with none up counts; and only for UnreachableHold, so that the state never
// outlives the evidence for it.
bool Registry::unreachable() const {
  if (!Current()) return false;
  const std::int64_t failed = lastFailNs_.load();
  if (failed == 0 || lastOpenNs_.load() > failed) return false;
  const auto hold = std::chrono::duration_cast<std::chrono::nanoseconds>(times.UnreachableHold);
  if (nowNs() - failed >= hold.count()) return false;
  return !sessionUp();
}

// ---- finding a session ----

std::shared_ptr<localConn> Registry::allocateStream(int limit, core::ConnPtr local,
                                                    const std::string& dest, bool udp) {
  auto cur = Current();
  if (!cur) return nullptr;
  std::lock_guard alloc(allocMu_);
  std::shared_ptr<websocketConn> best;
  std::vector<std::shared_ptr<websocketConn>> stale;
  {
    std::lock_guard lock(listMu_);
    int bestCount = kSlots;
    for (auto& s : fast_) {
      if (!s) continue;
      if (s->sid != cur->Id) {
        stale.push_back(s);
        continue;
      }
      const int n = s->getConnCount();
      if (s->reading || s->blocking || s->closed()) continue;
      // Every id held or waiting out late frames: as full as 32 streams.
      if (!s->hasFreeSlot()) continue;
      if (n < bestCount) {
        best = s;
        bestCount = n;
        if (n == 0) break;
      }
    }
    if (best && bestCount >= limit) best.reset();
  }
  // Left over from an earlier server. Closing takes the list lock, which is
  // therefore released first; the allocation lock stays held.
  for (auto& s : stale) s->Close();
  return best ? best->allocate(std::move(local), dest, udp) : nullptr;
}

asio::awaitable<ConnResult> Registry::getProxyConnWs3(std::string dest, bool udp,
                                                      core::ConnPtr local, OpenWait wait) {
  if (!Current()) co_return ConnResult{Errc::no_server, nullptr};
  const bool failFast = wait == OpenWait::failFast;
  if (failFast && unreachable()) co_return ConnResult{Errc::unreachable, nullptr};
  // One bound for the whole call: opening sessions and waiting for answers
  // included, so a server that takes connections and then says nothing
  // holds no caller past it.
  const auto giveUp = core::SteadyClock::now() + times.SlotWait;
  if (auto s = allocateStream(kSpreadLimit, local, dest, udp)) {
    auto [st, final] = co_await s->connect(udp, giveUp);
    if (st) co_return ConnResult{{}, st};
    if (final) co_return ConnResult{Errc::refused, nullptr};
  }
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (core::SteadyClock::now() >= giveUp) co_return ConnResult{Errc::gave_up, nullptr};
    auto tokens = *tokens_.Load();
    if (tokens && tokens->TryTake()) {
      const auto taken = core::SteadyClock::now();
      bool reached = false;
      auto session = co_await openSession(giveUp, reached);
      noteOpening(session != nullptr);
      // The token goes back to the queue it came from, even if another
      // server has become current meanwhile. An opening that reached no
      // server opened nothing and gives its token back soon, so that a
      // server that was down takes new sessions again as soon as it is back,
      // not after failed tries used the budget up; one that reached the
      // server costs the full TokenReturn.
      const auto back = reached ? times.TokenReturn : times.RetryOpen;
      auto giveBack = [](std::shared_ptr<TokenQueue> q,
                         std::shared_ptr<asio::steady_timer> t) -> asio::awaitable<void> {
        co_await t->async_wait(kToken);
        q->Put();
      };
      auto timer = std::make_shared<asio::steady_timer>(ex, taken + back);
      core::Spawn(ex, giveBack(tokens, timer));
      if (!session) {
        if (failFast && !sessionUp()) co_return ConnResult{Errc::unreachable, nullptr};
        continue;
      }
      std::shared_ptr<localConn> s;
      {
        std::lock_guard alloc(allocMu_);
        s = session->allocate(local, dest, udp);
      }
      if (!s) continue;
      auto [st, final] = co_await s->connect(udp, giveUp);
      if (st) co_return ConnResult{{}, st};
      if (final) co_return ConnResult{Errc::refused, nullptr};
      continue;
    }
    // No budget left: other requests' openings decide meanwhile.
    if (failFast && unreachable()) co_return ConnResult{Errc::unreachable, nullptr};
    asio::steady_timer tick(executor, times.Tick);
    co_await tick.async_wait(kToken);
    auto s = allocateStream(kSlots, local, dest, udp);
    if (!s) continue;
    auto [st, final] = co_await s->connect(udp, giveUp);
    if (st) co_return ConnResult{{}, st};
    if (final) co_return ConnResult{Errc::refused, nullptr};
  }
}

}  // namespace tunnel
