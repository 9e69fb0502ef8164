// The lwIP stack's translation table: lookups both ways, the TCP in-flight
// limit, and which entries a sweep drops.
#include <gtest/gtest.h>

#include <set>

#include "capture/lwip_nat_table.h"

namespace {

using tun2socks::AddrPort;
using tun2socks::FlowKey;
using tun2socks::IpAddr;
using tun2socks::kProtoTCP;
using tun2socks::kProtoUDP;
using Table = tun2socks::LwipNatTable;
using State = Table::Entry::State;

// Builds an AddrPort from text through boost::asio::ip::make_address. That overload throws on an
// address it cannot parse, so a typo in a test address fails the test loudly.
AddrPort ap(const std::string& ip, std::uint16_t port) {
  return {IpAddr::FromAsio(boost::asio::ip::make_address(ip)), port};
}

// The source address takes the destination's family, picked by a colon in dst, and the destination
// port is always 80. Flows therefore differ only by protocol, source port and family. For example,
// flow(kProtoTCP, 40000, "2001:db8::10") gives 2001:db8:1::1 port 40000 to 2001:db8::10 port 80.
FlowKey flow(std::uint8_t proto, std::uint16_t sport, const std::string& dst = "203.0.113.10") {
  const bool v6 = dst.find(':') != std::string::npos;
  return {proto, ap(v6 ? "2001:db8:1::1" : "192.168.200.200", sport), ap(dst, 80)};
}

// A liveness predicate for Sweep that reports no peer as held, so it keeps no entry alive on that
// ground.
auto noneLive = [](const AddrPort&) { return false; };

TEST(LwipNatTableTest, LooksUpBothWaysWithDistinctVirtualPeers) {
  // The limit of 100 is far above the three TCP flows below, so Create cannot refuse any of them
  // here.
  Table table(100);
  // There are two TCP flows that differ only by source port, a UDP flow reusing the first TCP
  // source port, and a TCP flow over IPv6. Each must get its own entry and its own peer.
  const FlowKey flows[] = {flow(kProtoTCP, 40000), flow(kProtoTCP, 40001), flow(kProtoUDP, 40000),
                           flow(kProtoTCP, 40000, "2001:db8::10")};
  std::set<std::pair<std::uint8_t, std::vector<std::uint8_t>>> seen;
  for (const auto& f : flows) {
    auto e = table.Create(f);
    ASSERT_TRUE(e);
    EXPECT_EQ(table.Forward(f), e);
    EXPECT_EQ(table.Reverse(f.proto, e->peer), e);
    EXPECT_EQ(e->orig, f);
    // The peer must lie inside the virtual peer prefix: the first 2 bytes of kPeerBase4 for IPv4,
    // or the first 10 bytes of kPeerBase6 for IPv6.
    const auto& base = f.src.ip.version == 4 ? tun2socks::kPeerBase4 : tun2socks::kPeerBase6;
    const int prefixBytes = f.src.ip.version == 4 ? 2 : 10;
    for (int i = 0; i < prefixBytes; ++i) EXPECT_EQ(e->peer.ip.b[i], base.b[i]);
    std::vector<std::uint8_t> key(e->peer.ip.b.begin(), e->peer.ip.b.end());
    // The key is the peer address followed by its port in big-endian order. Port 1030, for
    // example, appends the bytes 4 and 6.
    key.push_back(static_cast<std::uint8_t>(e->peer.port >> 8));
    key.push_back(static_cast<std::uint8_t>(e->peer.port));
    // The set is keyed by protocol as well, so only a peer repeated within one protocol makes
    // insert report false.
    EXPECT_TRUE(seen.insert({f.proto, key}).second);
  }
  EXPECT_EQ(table.Size(), 4u);
  // Only TCP entries count toward InFlight, so it is 3 of the 4 entries.
  EXPECT_EQ(table.InFlight(), 3u);  // TCP only
  EXPECT_FALSE(table.Forward(flow(kProtoTCP, 40002)));
  // Reverse lookup is keyed by protocol too, so a TCP entry's peer is not found under UDP.
  EXPECT_FALSE(table.Reverse(kProtoUDP, table.Forward(flows[0])->peer));
}

TEST(LwipNatTableTest, InFlightLimitHoldsTcpOnlyUntilReleased) {
  Table table(2);
  auto a = table.Create(flow(kProtoTCP, 1));
  auto b = table.Create(flow(kProtoTCP, 2));
  ASSERT_TRUE(a && b);
  // With two TCP entries held, a third TCP Create returns an empty result.
  EXPECT_FALSE(table.Create(flow(kProtoTCP, 3)));
  // UDP does not count toward the TCP limit, so it still gets an entry.
  EXPECT_TRUE(table.Create(flow(kProtoUDP, 3)));
  // Only an accepted connection is released; a pending one waits for the
  // sweep.
  table.Release(a);
  // Releasing the pending entry changed nothing, so both slots are still taken.
  EXPECT_EQ(table.InFlight(), 2u);
  a->state = State::active;
  table.Release(a);
  // A second Release of the same entry must not decrement again. The count goes from 2 to 1 once,
  // not to 0.
  table.Release(a);
  EXPECT_EQ(a->state, State::done);
  EXPECT_EQ(table.InFlight(), 1u);
  // The freed slot lets the TCP flow refused above in.
  EXPECT_TRUE(table.Create(flow(kProtoTCP, 3)));
}

TEST(LwipNatTableTest, SweepDropsWhatNoConnectionHolds) {
  Table table(100);
  auto pending = table.Create(flow(kProtoTCP, 1));
  auto active = table.Create(flow(kProtoTCP, 2));
  active->state = State::active;
  auto doneLive = table.Create(flow(kProtoTCP, 3));
  doneLive->state = State::active;
  table.Release(doneLive);
  auto doneGone = table.Create(flow(kProtoTCP, 4));
  doneGone->state = State::active;
  table.Release(doneGone);
  auto udpStarted = table.Create(flow(kProtoUDP, 5));
  udpStarted->udpStarted = true;
  auto udpNever = table.Create(flow(kProtoUDP, 6));
  // Only pending and active count here; the two done entries gave back their slots when released.
  ASSERT_EQ(table.InFlight(), 2u);

  // lwIP is treated as still holding only doneLive's peer.
  auto live = [&](const AddrPort& p) { return p == doneLive->peer; };
  // pending and doneGone go; a UDP entry never started survives one sweep.
  EXPECT_EQ(table.Sweep(live), 2u);
  EXPECT_FALSE(table.Reverse(kProtoTCP, pending->peer));
  EXPECT_FALSE(table.Forward(pending->orig));
  EXPECT_FALSE(table.Reverse(kProtoTCP, doneGone->peer));
  // The active entry counts; the swept pending entry no longer does.
  EXPECT_EQ(table.InFlight(), 1u);  // the active one
  EXPECT_TRUE(table.Reverse(kProtoUDP, udpNever->peer));
  // A second sweep removes the UDP entry that never started.
  EXPECT_EQ(table.Sweep(live), 1u);
  EXPECT_FALSE(table.Reverse(kProtoUDP, udpNever->peer));
  // Once lwIP lets go of it, the finished one goes too.
  EXPECT_EQ(table.Sweep(noneLive), 1u);
  // Of the six entries, sweeps removed 2, then 1, then 1. Active and udpStarted remain.
  EXPECT_EQ(table.Size(), 2u);
  EXPECT_TRUE(table.Reverse(kProtoTCP, active->peer));
  EXPECT_TRUE(table.Reverse(kProtoUDP, udpStarted->peer));
}

TEST(LwipNatTableTest, NewEntryForAFlowLeavesTheOldOneReachableByItsPeer) {
  Table table(100);
  const auto f = flow(kProtoUDP, 7);
  auto old = table.Create(f);
  // Creating the same flow again makes a second entry with a different peer. Forward then points
  // at the newer one, while Reverse still reaches both.
  auto now = table.Create(f);
  ASSERT_NE(old->peer, now->peer);
  EXPECT_EQ(table.Forward(f), now);
  EXPECT_EQ(table.Reverse(kProtoUDP, old->peer), old);
  // Forgetting the old one keeps the flow's new entry.
  table.Forget(old);
  EXPECT_FALSE(table.Reverse(kProtoUDP, old->peer));
  EXPECT_EQ(table.Forward(f), now);
  table.Forget(now);
  // With both entries forgotten, neither the flow nor its peers remain in the table.
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_FALSE(table.Forward(f));
}

}  // namespace
