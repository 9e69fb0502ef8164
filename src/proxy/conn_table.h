// The live connections: every TCP stream the client relays (the SOCKS5 and
// HTTP proxy port, TUN mode) is registered when it is accepted, gets its
// route and the reason once route selection has decided, counts its bytes in
// its relay, and leaves the table when its relay has ended.
//
// Cost on the byte path: none beyond the relay's relaxed counter adds
// (util::RelayCounters). The table's mutex is taken when a connection opens,
// is routed and closes, and when a sampler copies the table (once a second).
//
//   auto reg = proxy::Conns().Open({proxy::ConnSource::socks5, peer, host, port}, client);
//   opt.why = reg.Reason();
//   opt.rule = reg.Rule();
//   auto up = co_await router.GetConnByHost(host, port, record, reg.Counted(client), opt);
//   reg.Routed(up);
//   co_await proxy::Relay(client, *up, reg.Times(times));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/conn.h"
#include "proxy/upstream.h"
#include "util/heap_trim.h"
#include "util/relay.h"

namespace proxy {

enum class ConnSource : std::uint8_t { socks5, http, tun };
const char* ConnSourceName(ConnSource s);  // "socks5", "http", "tun"

// Where a connection went: not decided yet, direct, an edge of the service,
// the tunnel, or nowhere (refused or unreachable).
enum class RouteKind : std::uint8_t { pending, direct, edge, tunnel, refused };
const char* RouteKindName(RouteKind k);  // "pending", "direct", ...

struct ConnOrigin {
  ConnSource source = ConnSource::socks5;
  // The application's address ("127.0.0.1:5000"); for TUN mode its source.
  std::string from;
  // The destination as the application asked for it (for a fake address of
  // TUN mode, the name behind it).
  std::string host;
  std::string port;
};

// One row as it is at a moment.
struct ConnRow {
  std::uint64_t id = 0;
  ConnOrigin origin;
  RouteKind route = RouteKind::pending;
  RouteReason reason = RouteReason::unknown;
  // The rule that decided, when one did (rules::RuleName: "line 3: 2*example.com").
  std::string rule;
  // The tunnel server's name for a tunnel route.
  std::string server;
  std::uint64_t up = 0, down = 0;
  std::chrono::steady_clock::time_point opened;
};

class ConnTable {
 public:
  struct Entry;

  // A connection's place in the table, held by the task that relays it; the
  // row leaves the table when it is destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(ConnTable* table, std::shared_ptr<Entry> e);
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

    std::uint64_t Id() const;
    // Where route selection records its reason (RouteOptions::why) and names
    // the rule that decided (RouteOptions::rule); null when the table
    // registered nothing.
    RouteReason* Reason();
    std::string* Rule();
    // The application's connection wrapped so that what route selection and
    // a tunnel stream read from it and write into it is counted; relays take
    // the connection itself with Times().
    core::ConnPtr Counted(core::ConnPtr client) const;
    // Records the route (none: refused or unreachable) and the server.
    void Routed(const std::optional<Upstream>& up, std::string server = {});
    // The relay's times with this connection's counters.
    util::RelayTimes Times(util::RelayTimes t) const;

   private:
    ConnTable* table_ = nullptr;
    std::shared_ptr<Entry> e_;
  };

  ConnTable() = default;
  ConnTable(const ConnTable&) = delete;
  ConnTable& operator=(const ConnTable&) = delete;

  // Registers a connection; `conn` is what a close resets (held weakly).
  // While the table is off, registers nothing: the registration is empty
  // (no row, no counters, the connection relayed as it is).
  Registration Open(ConnOrigin origin, const core::ConnPtr& conn);
  // On by default. Off only to measure what the bookkeeping costs.
  void SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }

  // Every live connection, by id.
  std::vector<ConnRow> Snapshot() const;
  // One connection, if it is live.
  std::optional<ConnRow> Find(std::uint64_t id) const;
  // Resets the connection (the application sees a TCP reset); false when
  // the id is not live.
  bool Reset(std::uint64_t id);
  // Bytes moved by connections that have left the table, per direction.
  std::uint64_t ClosedUp() const;
  std::uint64_t ClosedDown() const;
  std::size_t Size() const;

 private:
  void remove(std::uint64_t id);
  void routed(Entry& e, RouteKind k, std::string server);
  // Under mu_.
  static ConnRow rowOf(const Entry& e);

  std::atomic<bool> enabled_{true};
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Entry>> live_;
  std::uint64_t nextId_ = 1;
  std::uint64_t closedUp_ = 0, closedDown_ = 0;
  // When the rows of a crowd have gone, the heap they used is given back.
  util::CrowdTrim trim_;
};

// The process's table.
ConnTable& Conns();

// What a page or a script is sent: the rows that opened, changed or closed
// since the last sample, with rates, and the traffic totals. Not
// thread-safe: one sampler per consumer, called from one task.
class ConnSampler {
 public:
  struct Rate {
    std::uint64_t id = 0;
    std::uint64_t up = 0, down = 0;
    // Bytes per second over the last sample's interval.
    std::uint64_t upRate = 0, downRate = 0;
  };
  struct Delta {
    std::vector<ConnRow> added;
    std::vector<Rate> changed;  // added rows are here too, with their rates
    std::vector<std::uint64_t> removed;
    std::uint64_t upRate = 0, downRate = 0;
    // Everything moved since the table was made (closed and live).
    std::uint64_t totalUp = 0, totalDown = 0;
  };

  explicit ConnSampler(const ConnTable& table) : table_(table) {}
  // Compares the table with the last sample. `now` comes in for tests.
  Delta Sample(std::chrono::steady_clock::time_point now);
  // Forgets what was sent: the next sample adds every row again.
  void Restart() { full_ = true; }

 private:
  struct Seen {
    std::uint64_t up = 0, down = 0;
    bool moving = false;  // its last rate was not zero
  };
  const ConnTable& table_;
  std::map<std::uint64_t, Seen> last_;
  std::optional<std::chrono::steady_clock::time_point> lastAt_;
  std::uint64_t lastTotalUp_ = 0, lastTotalDown_ = 0;
  bool full_ = false;
};

}  // namespace proxy
