/*
 * Keeps the process's table of relayed connections and the sampler that compares it over time.
 * Open makes a shared Entry, gives it an id under the mutex and returns a move-only Registration
 * that owns the row. Route selection writes the reason and rule through the Registration's
 * pointers, and Routed copies them into the shown fields under the lock. The Registration's
 * destructor removes the row and adds its byte counts to the closed totals. CountedConn and the
 * relay's times both point at the Entry's counters, and CountedConn holds the Entry so the
 * counters outlive the row. ConnSampler compares successive snapshots by id.
 */
#include "proxy/conn_table.h"

#include <atomic>
#include <boost/asio/awaitable.hpp>

namespace proxy {

// Shared by the table's map, the Registration and each CountedConn that wraps the connection;
// leaving live_ does not end it while another holder remains.
struct ConnTable::Entry {
  std::uint64_t id = 0;
  ConnOrigin origin;
  std::chrono::steady_clock::time_point opened;
  // Weak, so the table never keeps a finished connection alive; Reset locks it and does nothing
  // once it is gone.
  std::weak_ptr<core::Conn> conn;
  util::RelayCounters counters;
  // Written by the connection's own task before Routed, read after it.
  RouteReason reason = RouteReason::unknown;
  std::string rule;
  // Under the table's mutex.
  RouteKind route = RouteKind::pending;
  RouteReason shownReason = RouteReason::unknown;
  std::string shownRule;
  std::string server;
};

namespace {

namespace asio = boost::asio;

// The application's connection as route selection and a tunnel stream use
// it: what they read counts up, what they write counts down. Everything else
// passes through. It claims no kernel socket, so a relay never splices past
// the counts.
class CountedConn final : public core::Conn {
 public:
  CountedConn(core::ConnPtr inner, std::shared_ptr<ConnTable::Entry> e, util::RelayCounters& c)
      : inner_(std::move(inner)), entry_(std::move(e)), c_(c) {}

  asio::awaitable<core::IoResult> Read(asio::mutable_buffer buf) override {
    auto r = co_await inner_->Read(buf);
    // Only a positive count is added; a read that ends or fails with zero bytes leaves the counter
    // as it is.
    if (r.n > 0) c_.up.fetch_add(r.n, std::memory_order_relaxed);
    co_return r;
  }
  asio::awaitable<core::IoResult> Write(asio::const_buffer buf) override {
    auto r = co_await inner_->Write(buf);
    if (r.n > 0) c_.down.fetch_add(r.n, std::memory_order_relaxed);
    co_return r;
  }
  asio::awaitable<std::error_code> WaitReadable() override { return inner_->WaitReadable(); }
  void Close() override { inner_->Close(); }
  core::Endpoint LocalAddr() const override { return inner_->LocalAddr(); }
  core::Endpoint RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(core::Deadline t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(core::Deadline t) override { inner_->SetWriteDeadline(t); }
  std::error_code CloseWrite() override { return inner_->CloseWrite(); }
  void Reset() override { inner_->Reset(); }

 private:
  core::ConnPtr inner_;
  // Keeps the counters alive for a tunnel stream that outlives the relay.
  std::shared_ptr<ConnTable::Entry> entry_;
  // Refers to entry_'s counters (see Counted), so it stays valid as long as entry_ is held.
  util::RelayCounters& c_;
};

}  // namespace

const char* ConnSourceName(ConnSource s) {
  switch (s) {
    case ConnSource::socks5: return "socks5";
    case ConnSource::http: return "http";
    case ConnSource::tun: return "tun";
  }
  return "?";
}

const char* RouteKindName(RouteKind k) {
  switch (k) {
    case RouteKind::pending: return "pending";
    case RouteKind::direct: return "direct";
    case RouteKind::edge: return "edge";
    case RouteKind::tunnel: return "tunnel";
    case RouteKind::refused: return "refused";
  }
  return "?";
}

ConnTable::Registration::Registration(ConnTable* table, std::shared_ptr<Entry> e)
    : table_(table), e_(std::move(e)) {}

ConnTable::Registration::Registration(Registration&& o) noexcept
    : table_(o.table_), e_(std::move(o.e_)) {
  // With table_ null, the moved-from registration's destructor removes nothing.
  o.table_ = nullptr;
}

ConnTable::Registration& ConnTable::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // The row this registration held leaves the table before it takes the other one.
    if (table_ && e_) table_->remove(e_->id);
    table_ = o.table_;
    e_ = std::move(o.e_);
    o.table_ = nullptr;
  }
  return *this;
}

ConnTable::Registration::~Registration() {
  if (table_ && e_) table_->remove(e_->id);
}

// Zero for an empty registration; nextId_ starts at 1, so zero never names a row.
std::uint64_t ConnTable::Registration::Id() const { return e_ ? e_->id : 0; }

RouteReason* ConnTable::Registration::Reason() { return e_ ? &e_->reason : nullptr; }

std::string* ConnTable::Registration::Rule() { return e_ ? &e_->rule : nullptr; }

core::ConnPtr ConnTable::Registration::Counted(core::ConnPtr client) const {
  if (!e_) return client;
  return std::make_shared<CountedConn>(std::move(client), e_, e_->counters);
}

void ConnTable::Registration::Routed(const std::optional<Upstream>& up, std::string server) {
  if (!table_ || !e_) return;
  // No upstream, or one without a connection, is refused; a tunnel upstream is tunnel; any other
  // is edge when route selection gave serviceDomain, else direct. Only tunnel routes keep the
  // server name.
  RouteKind k = RouteKind::refused;
  if (up && up->conn) {
    if (up->tunnel) {
      k = RouteKind::tunnel;
    } else {
      k = e_->reason == RouteReason::serviceDomain ? RouteKind::edge : RouteKind::direct;
    }
  }
  table_->routed(*e_, k, k == RouteKind::tunnel ? std::move(server) : std::string());
}

util::RelayTimes ConnTable::Registration::Times(util::RelayTimes t) const {
  // An empty registration returns the times unchanged, with no counters.
  if (e_) t.counters = &e_->counters;
  return t;
}

ConnTable::Registration ConnTable::Open(ConnOrigin origin, const core::ConnPtr& conn) {
  if (!enabled_.load(std::memory_order_relaxed)) return Registration();
  auto e = std::make_shared<Entry>();
  e->origin = std::move(origin);
  e->opened = std::chrono::steady_clock::now();
  e->conn = conn;
  {
    std::lock_guard lock(mu_);
    // Ids are taken under the lock, rise by one per row and are not reused while the 64-bit
    // counter lasts.
    e->id = nextId_++;
    live_.emplace(e->id, e);
    trim_.Note(live_.size());
  }
  return Registration(this, std::move(e));
}

void ConnTable::routed(Entry& e, RouteKind k, std::string server) {
  std::lock_guard lock(mu_);
  e.route = k;
  e.shownReason = e.reason;
  e.shownRule = e.rule;
  e.server = std::move(server);
}

void ConnTable::remove(std::uint64_t id) {
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return;
    // The counts are folded in before the erase, so closed plus live totals never drop when a row
    // leaves.
    closedUp_ += it->second->counters.up.load(std::memory_order_relaxed);
    closedDown_ += it->second->counters.down.load(std::memory_order_relaxed);
    live_.erase(it);
    trim = trim_.Note(live_.size());
  }
  // The heap is trimmed after the mutex is released.
  if (trim) util::TrimHeapSoon();
}

// Reads the shown reason and rule, not the ones being written; relaxed loads may lag the relay by
// a few bytes.
ConnRow ConnTable::rowOf(const Entry& e) {
  ConnRow r;
  r.id = e.id;
  r.origin = e.origin;
  r.route = e.route;
  r.reason = e.shownReason;
  r.rule = e.shownRule;
  r.server = e.server;
  r.up = e.counters.up.load(std::memory_order_relaxed);
  r.down = e.counters.down.load(std::memory_order_relaxed);
  r.opened = e.opened;
  return r;
}

std::vector<ConnRow> ConnTable::Snapshot() const {
  std::vector<ConnRow> out;
  std::lock_guard lock(mu_);
  out.reserve(live_.size());
  // live_ is ordered by id, so rows come out oldest first.
  for (const auto& [id, e] : live_) out.push_back(rowOf(*e));
  return out;
}

std::optional<ConnRow> ConnTable::Find(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return std::nullopt;
  return rowOf(*it->second);
}

bool ConnTable::Reset(std::uint64_t id) {
  core::ConnPtr c;
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return false;
    c = it->second->conn.lock();
  }
  // Outside the lock: the relay's end removes the row.
  if (c) c->Reset();
  // False both for an unknown id and for a live row whose connection object is already gone.
  return c != nullptr;
}

std::uint64_t ConnTable::ClosedUp() const {
  std::lock_guard lock(mu_);
  return closedUp_;
}

std::uint64_t ConnTable::ClosedDown() const {
  std::lock_guard lock(mu_);
  return closedDown_;
}

std::size_t ConnTable::Size() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

ConnTable& Conns() {
  static auto* t = new ConnTable;  // never destroyed: relays may end during exit
  return *t;
}

ConnSampler::Delta ConnSampler::Sample(std::chrono::steady_clock::time_point now) {
  Delta d;
  auto rows = table_.Snapshot();
  // Read after the rows: a connection that closed in between is counted in
  // both, which only makes one sample's rate a little high.
  std::uint64_t totalUp = table_.ClosedUp(), totalDown = table_.ClosedDown();
  // The first sample has no interval: secs is 0, so every rate is 0.
  double secs = lastAt_ ? std::chrono::duration<double>(now - *lastAt_).count() : 0;
  auto rate = [secs](std::uint64_t now, std::uint64_t before) -> std::uint64_t {
    // A count that has not grown yields 0 rather than a wrapped difference. Example: 1000 bytes
    // before, 3000 now, 2 seconds apart gives 1000 per second.
    if (secs <= 0 || now <= before) return 0;
    return static_cast<std::uint64_t>(static_cast<double>(now - before) / secs);
  };

  std::map<std::uint64_t, Seen> seen;
  for (auto& r : rows) {
    totalUp += r.up;
    totalDown += r.down;
    auto it = last_.find(r.id);
    Seen before = it != last_.end() ? it->second : Seen{};
    // After Restart every row is reported as added again, and also as changed.
    bool isNew = it == last_.end() || full_;
    auto upRate = rate(r.up, before.up), downRate = rate(r.down, before.down);
    // A row that stopped is sent once more, with its rates at zero.
    if (isNew || r.up != before.up || r.down != before.down || before.moving) {
      d.changed.push_back({r.id, r.up, r.down, upRate, downRate});
    }
    seen.emplace(r.id, Seen{r.up, r.down, upRate != 0 || downRate != 0});
    if (isNew) d.added.push_back(std::move(r));
  }
  for (const auto& [id, s] : last_) {
    // An id sent before but absent from this snapshot has closed. Restart does not clear last_, so
    // removals stay correct after it.
    if (!seen.count(id)) d.removed.push_back(id);
  }
  d.totalUp = totalUp;
  d.totalDown = totalDown;
  d.upRate = rate(totalUp, lastTotalUp_);
  d.downRate = rate(totalDown, lastTotalDown_);
  last_ = std::move(seen);
  lastAt_ = now;
  lastTotalUp_ = totalUp;
  lastTotalDown_ = totalDown;
  full_ = false;
  return d;
}

}  // namespace proxy
