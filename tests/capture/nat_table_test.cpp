// The kernel path's translation table: lookups both ways, the in-flight
// limit, and when entries are reclaimed and their virtual peers reused.
#include <gtest/gtest.h>

#include "capture/nat_table.h"

namespace {

using namespace std::chrono_literals;
using tun2socks::AddrPort;
using tun2socks::FlowKey;
using tun2socks::IpAddr;
using tun2socks::NatTable;

AddrPort ap(const std::string& ip, std::uint16_t port) {
  return {IpAddr::FromAsio(boost::asio::ip::make_address(ip)), port};
}

FlowKey flow(const std::string& src, std::uint16_t sport, const std::string& dst,
             std::uint16_t dport) {
  return {tun2socks::kProtoTCP, ap(src, sport), ap(dst, dport)};
}

const auto t0 = NatTable::Clock::time_point{} + 1000s;

TEST(NatTableTest, LooksUpBothWaysAndGivesTheOriginalAtAccept) {
  NatTable nat(100);
  const FlowKey flows[] = {flow("192.168.200.200", 40000, "203.0.113.10", 80),
                           flow("192.168.200.200", 40001, "203.0.113.10", 80),
                           flow("2001:db8:1::1", 40000, "2001:db8::10", 443)};
  std::vector<AddrPort> peers;
  for (const auto& f : flows) {
    auto* e = nat.Create(f, t0);
    ASSERT_NE(e, nullptr);
    peers.push_back(e->peer);
    EXPECT_EQ(nat.Forward(f), e);
    EXPECT_EQ(nat.Reverse(e->peer), e);
    if (f.src.ip.version == 4) {
      EXPECT_EQ(e->peer.ip.b[0], 198);
      EXPECT_EQ(e->peer.ip.b[1], 19);
    } else {
      EXPECT_TRUE(std::equal(e->peer.ip.b.begin(), e->peer.ip.b.begin() + 10,
                             tun2socks::kPeerBase6.b.begin()));
    }
  }
  EXPECT_NE(peers[0], peers[1]);
  EXPECT_NE(peers[0].ip, peers[1].ip);  // an address per connection
  EXPECT_EQ(nat.Size(), 3u);
  EXPECT_EQ(nat.InFlight(), 3u);

  // Unknown peers: outside the prefixes, a slot never used, a stale port.
  EXPECT_EQ(nat.Reverse(ap("10.0.0.1", peers[0].port)), nullptr);
  EXPECT_EQ(nat.Reverse(ap("198.19.200.1", 1024)), nullptr);
  EXPECT_EQ(nat.Reverse(ap("198.19.0.0", 1024)), nullptr);
  EXPECT_EQ(nat.Reverse({peers[0].ip, static_cast<std::uint16_t>(peers[0].port + 1)}), nullptr);

  auto orig = nat.Accept(peers[2]);
  ASSERT_TRUE(orig);
  EXPECT_EQ(*orig, flows[2]);
  EXPECT_FALSE(nat.Accept(peers[2]));  // once only
  // A second SYN while the first connection lives is no new entry.
  EXPECT_EQ(nat.Create(flows[2], t0), nullptr);
}

TEST(NatTableTest, InFlightLimitCountsWaitingAndHandledConnections) {
  NatTable nat(2);
  auto* a = nat.Create(flow("10.0.0.2", 1, "203.0.113.1", 80), t0);
  auto* b = nat.Create(flow("10.0.0.2", 2, "203.0.113.1", 80), t0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(nat.Create(flow("10.0.0.2", 3, "203.0.113.1", 80), t0), nullptr);
  const AddrPort pa = a->peer;
  ASSERT_TRUE(nat.Accept(pa));
  EXPECT_EQ(nat.InFlight(), 2u);
  nat.Release(pa, t0);
  EXPECT_EQ(nat.InFlight(), 1u);
  EXPECT_NE(nat.Create(flow("10.0.0.2", 3, "203.0.113.1", 80), t0), nullptr);
}

// When each kind of entry goes, with short times.
TEST(NatTableTest, SweepReclaimsFinishedEntriesOnly) {
  tun2socks::NatTimes times;
  times.synTimeout = 10s;
  times.timeWait = 20s;
  times.resetLinger = 1s;
  times.idle = 100s;
  NatTable nat(100, times);
  auto make = [&](std::uint16_t port) {
    auto* e = nat.Create(flow("10.0.0.2", port, "203.0.113.1", 80), t0);
    EXPECT_NE(e, nullptr);
    return e->peer;
  };
  const AddrPort neverAccepted = make(1);
  const AddrPort handled = make(2), finished = make(3), reset = make(4), halfClosed = make(5);
  for (auto p : {handled, finished, reset, halfClosed}) ASSERT_TRUE(nat.Accept(p));
  for (auto p : {finished, reset, halfClosed}) nat.Release(p, t0);
  nat.Observe(*nat.Reverse(finished), tun2socks::kTcpFin | tun2socks::kTcpAck, false, t0);
  nat.Observe(*nat.Reverse(finished), tun2socks::kTcpFin | tun2socks::kTcpAck, true, t0 + 1s);
  nat.Observe(*nat.Reverse(reset), tun2socks::kTcpRst, true, t0);
  nat.Observe(*nat.Reverse(halfClosed), tun2socks::kTcpFin, false, t0);
  // A reset on a handled connection does not end its entry.
  nat.Observe(*nat.Reverse(handled), tun2socks::kTcpRst, false, t0);

  auto alive = [&](AddrPort p) { return nat.Reverse(p) != nullptr; };
  EXPECT_EQ(nat.Sweep(t0 + 500ms), 0u);
  EXPECT_EQ(nat.Sweep(t0 + 1s), 1u);
  EXPECT_FALSE(alive(reset));
  EXPECT_EQ(nat.Sweep(t0 + 10s), 1u);
  EXPECT_FALSE(alive(neverAccepted));
  EXPECT_EQ(nat.InFlight(), 1u);
  EXPECT_EQ(nat.Sweep(t0 + 20s), 0u);  // timeWait counts from the second FIN
  EXPECT_EQ(nat.Sweep(t0 + 21s), 1u);
  EXPECT_FALSE(alive(finished));
  EXPECT_EQ(nat.Sweep(t0 + 100s), 1u);
  EXPECT_FALSE(alive(halfClosed));
  EXPECT_EQ(nat.Sweep(t0 + 10000s), 0u);
  EXPECT_TRUE(alive(handled));
  EXPECT_EQ(nat.Size(), 1u);
  EXPECT_FALSE(nat.Forward(flow("10.0.0.2", 3, "203.0.113.1", 80)));
}

// A new connection on a reclaimed slot, or a new SYN on a finished flow,
// gets another virtual peer: the kernel may still hold the old one in
// TIME-WAIT.
TEST(NatTableTest, ReusedSlotsGetNewPorts) {
  tun2socks::NatTimes times;
  times.resetLinger = 0s;
  NatTable nat(10, times, 1);
  const auto f = flow("10.0.0.2", 1, "203.0.113.1", 80);
  const AddrPort first = nat.Create(f, t0)->peer;
  EXPECT_EQ(nat.Create(flow("10.0.0.2", 2, "203.0.113.1", 80), t0), nullptr);  // full
  ASSERT_TRUE(nat.Accept(first));
  nat.Release(first, t0);
  // The same flow starts again while the old entry is kept.
  auto* again = nat.Create(f, t0);
  ASSERT_NE(again, nullptr);
  const AddrPort second = again->peer;
  EXPECT_EQ(second.ip, first.ip);
  EXPECT_NE(second.port, first.port);
  EXPECT_EQ(nat.Reverse(first), nullptr);
  EXPECT_EQ(nat.Size(), 1u);
  nat.Observe(*again, tun2socks::kTcpRst, true, t0);
  ASSERT_TRUE(nat.Accept(second));
  nat.Release(second, t0);
  EXPECT_EQ(nat.Sweep(t0), 1u);
  auto* third = nat.Create(flow("10.0.0.2", 2, "203.0.113.1", 80), t0);
  ASSERT_NE(third, nullptr);
  EXPECT_NE(third->peer.port, second.port);
  EXPECT_NE(third->peer.port, first.port);
}

}  // namespace
