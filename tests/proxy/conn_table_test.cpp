#include <gtest/gtest.h>

#include "fakes.h"
#include "proxy/conn_table.h"

namespace {

using namespace std::chrono_literals;

// A connection that only holds a place in the table.
std::shared_ptr<fakes::MemConn> conn() { return std::make_shared<fakes::MemConn>(); }

std::string ids(const std::vector<std::uint64_t>& v) {
  std::string s;
  for (auto id : v) s += std::to_string(id) + " ";
  return s;
}

// What the sampler sends: rows once when they appear, afterwards only their
// changes (a row that stopped once more, at rate zero), closed rows once,
// rates over the real interval, and totals that keep the bytes of closed
// connections.
TEST(ConnSampler, SendsChangesOnly) {
  proxy::ConnTable table;
  proxy::ConnSampler sampler(table);
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;

  auto c1 = conn();
  auto a = table.Open({proxy::ConnSource::socks5, "127.0.0.1:5000", "a.example", "443"}, c1);
  auto c2 = conn();
  auto b = std::make_unique<proxy::ConnTable::Registration>(
      table.Open({proxy::ConnSource::tun, "10.0.0.2:6000", "b.example", "80"}, c2));
  util::RelayTimes ta = a.Times({}), tb = b->Times({});
  ta.counters->up += 1000;

  auto d = sampler.Sample(t0);
  ASSERT_EQ(d.added.size(), 2u);
  EXPECT_EQ(d.added[0].origin.host, "a.example");
  EXPECT_EQ(d.added[1].origin.source, proxy::ConnSource::tun);
  EXPECT_EQ(d.changed.size(), 2u);
  EXPECT_EQ(d.upRate, 0u);  // no interval yet
  EXPECT_EQ(d.totalUp, 1000u);

  // Half a second later: a moved 500 up, b nothing.
  ta.counters->up += 500;
  d = sampler.Sample(t0 + 500ms);
  EXPECT_TRUE(d.added.empty());
  ASSERT_EQ(d.changed.size(), 1u);
  EXPECT_EQ(d.changed[0].id, a.Id());
  EXPECT_EQ(d.changed[0].up, 1500u);
  EXPECT_EQ(d.changed[0].upRate, 1000u);
  EXPECT_EQ(d.upRate, 1000u);

  // b moves 300 down and closes; a third opens.
  tb.counters->down += 300;
  auto bId = b->Id();
  b.reset();
  auto c3 = conn();
  auto c = table.Open({proxy::ConnSource::http, "127.0.0.1:5001", "c.example", "443"}, c3);
  d = sampler.Sample(t0 + 1500ms);
  EXPECT_EQ(ids(d.removed), std::to_string(bId) + " ");
  // a stopped: sent once more with its rate at zero, or it would show its
  // last rate for as long as it stays quiet.
  ASSERT_FALSE(d.changed.empty());
  EXPECT_EQ(d.changed[0].id, a.Id());
  EXPECT_EQ(d.changed[0].upRate, 0u);
  ASSERT_EQ(d.added.size(), 1u);
  EXPECT_EQ(d.added[0].id, c.Id());
  EXPECT_EQ(d.totalDown, 300u);
  EXPECT_EQ(d.downRate, 300u);
  EXPECT_EQ(d.totalUp, 1500u);

  // Nothing moved: nothing to send but the totals.
  d = sampler.Sample(t0 + 2500ms);
  EXPECT_TRUE(d.added.empty() && d.changed.empty() && d.removed.empty());
  EXPECT_EQ(d.upRate, 0u);

  // A page loaded again gets every row, with rates still over the interval.
  sampler.Restart();
  ta.counters->up += 2000;
  d = sampler.Sample(t0 + 3500ms);
  EXPECT_EQ(d.added.size(), 2u);
  EXPECT_EQ(d.changed.size(), 2u);
  EXPECT_EQ(d.changed[0].upRate, 2000u);
}

// A row whose connection is gone can no longer be reset; a route decided
// after the row opened is what the row shows.
TEST(ConnTable, RoutedAndReset) {
  proxy::ConnTable table;
  auto c = conn();
  auto reg = table.Open({proxy::ConnSource::socks5, "127.0.0.1:1", "x.example", "443"}, c);
  EXPECT_EQ(table.Find(reg.Id())->route, proxy::RouteKind::pending);

  *reg.Reason() = proxy::RouteReason::serviceDomain;
  reg.Routed(proxy::Upstream{conn(), false}, "server one");
  EXPECT_EQ(table.Find(reg.Id())->route, proxy::RouteKind::edge);
  EXPECT_EQ(table.Find(reg.Id())->server, "");

  *reg.Reason() = proxy::RouteReason::directFailed;
  reg.Routed(proxy::Upstream{conn(), true}, "server one");
  EXPECT_EQ(table.Find(reg.Id())->route, proxy::RouteKind::tunnel);
  EXPECT_EQ(table.Find(reg.Id())->reason, proxy::RouteReason::directFailed);
  EXPECT_EQ(table.Find(reg.Id())->server, "server one");

  // The rule is shown from the route on, like the reason.
  *reg.Reason() = proxy::RouteReason::ruleProxy;
  *reg.Rule() = "line 2: 2*x.example";
  EXPECT_EQ(table.Find(reg.Id())->rule, "");
  reg.Routed(proxy::Upstream{conn(), true}, "server one");
  EXPECT_EQ(table.Find(reg.Id())->rule, "line 2: 2*x.example");

  reg.Routed(std::nullopt);
  EXPECT_EQ(table.Find(reg.Id())->route, proxy::RouteKind::refused);

  EXPECT_TRUE(table.Reset(reg.Id()));
  EXPECT_TRUE(c->closed);
  c.reset();
  EXPECT_FALSE(table.Reset(reg.Id()));

  auto id = reg.Id();
  { auto moved = std::move(reg); }
  EXPECT_FALSE(table.Find(id));
}

// Switched off, the table registers nothing and the connection is used as it
// is: no wrapper, no counters, nowhere to record a reason.
TEST(ConnTable, OffRegistersNothing) {
  proxy::ConnTable table;
  table.SetEnabled(false);
  auto c = conn();
  auto reg = table.Open({proxy::ConnSource::socks5, "127.0.0.1:1", "x.example", "443"}, c);
  EXPECT_EQ(reg.Id(), 0u);
  EXPECT_EQ(reg.Reason(), nullptr);
  EXPECT_EQ(reg.Rule(), nullptr);
  EXPECT_EQ(reg.Counted(c), c);
  EXPECT_EQ(reg.Times({}).counters, nullptr);
  reg.Routed(proxy::Upstream{conn(), true}, "server one");
  EXPECT_EQ(table.Size(), 0u);

  table.SetEnabled(true);
  auto on = table.Open({proxy::ConnSource::socks5, "127.0.0.1:1", "x.example", "443"}, c);
  EXPECT_NE(on.Id(), 0u);
  EXPECT_EQ(table.Size(), 1u);
}

}  // namespace
