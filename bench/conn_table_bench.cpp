// What the live connections' bookkeeping costs one connection, without the
// network: Open, the route recorded, the relay's counters taken and bumped,
// the row gone at the end; with an empty table and beside 1,000 live rows,
// from one thread and from two at once (the runtime's two loops), and with
// the table off (what `vxdiag proxy --no-conns` runs). Set against the
// proxy's CPU per connection of bench/conns_cost.sh (about 200 µs here),
// it says how much of a connection's cost the table can be.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "core/conn.h"
#include "core/error.h"
#include "proxy/conn_table.h"

namespace {

class Quiet final : public core::Conn {
 public:
  boost::asio::awaitable<core::IoResult> Read(boost::asio::mutable_buffer) override {
    co_return core::IoResult{core::Errc::eof, 0};
  }
  boost::asio::awaitable<core::IoResult> Write(boost::asio::const_buffer b) override {
    co_return core::IoResult{{}, b.size()};
  }
  void Close() override {}
  void Reset() override {}
  core::Endpoint LocalAddr() const override { return {}; }
  core::Endpoint RemoteAddr() const override { return {}; }
  void SetReadDeadline(core::Deadline) override {}
  void SetWriteDeadline(core::Deadline) override {}
};

proxy::ConnTable& table() {
  static auto* t = new proxy::ConnTable;
  return *t;
}

// The rows other connections hold while these come and go.
std::vector<proxy::ConnTable::Registration>& held() {
  static auto* h = new std::vector<proxy::ConnTable::Registration>;
  return *h;
}

void BM_Connection(benchmark::State& state) {
  auto& t = table();
  if (state.thread_index() == 0) {
    t.SetEnabled(state.range(1) != 0);
    held().clear();
    for (int i = 0; i < state.range(0); ++i) {
      held().push_back(t.Open({proxy::ConnSource::socks5, "127.0.0.1:40000", "held.example", "443"},
                              std::make_shared<Quiet>()));
    }
  }
  auto client = std::make_shared<Quiet>();
  proxy::Upstream up{std::make_shared<Quiet>(), false};
  for (auto _ : state) {
    auto reg =
        t.Open({proxy::ConnSource::socks5, "127.0.0.1:40001", "www.example.com", "443"}, client);
    if (auto* why = reg.Reason()) *why = proxy::RouteReason::ruleDirect;
    reg.Routed(up);
    auto times = reg.Times({});
    if (times.counters) {
      times.counters->up.fetch_add(512, std::memory_order_relaxed);
      times.counters->down.fetch_add(4096, std::memory_order_relaxed);
    }
    benchmark::DoNotOptimize(reg);
  }
  if (state.thread_index() == 0) held().clear();
}

// Arguments: rows held beside, table on (1) or off (0).
BENCHMARK(BM_Connection)
    ->ArgsProduct({{0, 1000}, {1, 0}})
    ->ArgNames({"held", "on"})
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

}  // namespace
