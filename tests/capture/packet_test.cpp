// Parsing and address translation of IP packets: after a rewrite the packet
// carries the new addresses and ports and its checksums verify, as a full
// recomputation would make them.
#include <gtest/gtest.h>

#include "capture/packet.h"
#include "packet_builder.h"

namespace {

using tun2socks::AddrPort;
using tun2socks::IpAddr;
using tun2socks::kProtoTCP;
using tun2socks::kProtoUDP;

AddrPort ap(const std::string& ip, std::uint16_t port) {
  return {IpAddr::FromAsio(boost::asio::ip::make_address(ip)), port};
}

struct RewriteCase {
  const char* name;
  testpkt::Desc desc;
  AddrPort newSrc;
  AddrPort newDst;
};

TEST(PacketTest, RewriteKeepsChecksumsValid) {
  testpkt::Desc udp4{kProtoUDP, "10.0.0.2", 5353, "198.51.100.7", 53, 0, "query", false};
  testpkt::Desc udp4NoSum = udp4;
  udp4NoSum.udpNoChecksum = true;
  testpkt::Desc tcp6{kProtoTCP, "2001:db8::2",      50000, "2001:db8:ffff::10",
                     443,       tun2socks::kTcpAck, "x",   false};
  testpkt::Desc udp6{kProtoUDP, "2001:db8::2", 1, "2001:db8:ffff::10", 65535, 0, "", false};
  const RewriteCase cases[] = {
      {"tcp4 syn", testpkt::Desc{}, ap("198.19.0.1", 1), ap("198.18.0.1", 7)},
      {"tcp4 odd payload",
       testpkt::Desc{kProtoTCP, "10.0.0.2", 1, "203.0.113.10", 80, 0x18, "abc", false},
       ap("198.19.255.254", 65535), ap("198.18.0.1", 7)},
      {"udp4", udp4, ap("198.19.1.2", 4242), ap("198.18.0.1", 7)},
      {"udp4 without checksum", udp4NoSum, ap("198.19.1.2", 4242), ap("198.18.0.1", 7)},
      {"tcp6", tcp6, ap("fd76:7874:7475:0:1::1", 9), ap("fd76:7874:7475::1", 7)},
      {"udp6 empty", udp6, ap("fd76:7874:7475:0:1::1", 9), ap("fd76:7874:7475::1", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkt = testpkt::Build(c.desc);
    ASSERT_TRUE(tun2socks::ChecksumsValid(pkt));
    tun2socks::PacketInfo info;
    ASSERT_TRUE(tun2socks::ParsePacket(pkt, info));
    EXPECT_EQ(info.flow.proto, c.desc.proto);
    EXPECT_EQ(info.flow.src, ap(c.desc.src, c.desc.sport));
    EXPECT_EQ(info.flow.dst, ap(c.desc.dst, c.desc.dport));

    tun2socks::RewritePacket(pkt, info, c.newSrc, c.newDst);
    EXPECT_TRUE(tun2socks::ChecksumsValid(pkt));
    tun2socks::PacketInfo after;
    ASSERT_TRUE(tun2socks::ParsePacket(pkt, after));
    EXPECT_EQ(after.flow.src, c.newSrc);
    EXPECT_EQ(after.flow.dst, c.newDst);
    EXPECT_EQ(after.tcpFlags, info.tcpFlags);
    if (c.desc.udpNoChecksum) {
      EXPECT_EQ(pkt[20 + 6], std::byte{0});
    }

    // And back: the original packet, byte for byte.
    tun2socks::RewritePacket(pkt, after, info.flow.src, info.flow.dst);
    EXPECT_EQ(pkt, testpkt::Build(c.desc));
  }
}

TEST(PacketTest, RefusesWhatItCannotTranslate) {
  auto fragment = testpkt::Build(testpkt::Desc{});
  fragment[6] = std::byte{0x20};  // more fragments
  auto laterFragment = testpkt::Build(testpkt::Desc{});
  laterFragment[6] = std::byte{0x00};
  laterFragment[7] = std::byte{0x10};
  auto icmp = testpkt::Build(testpkt::Desc{});
  icmp[9] = std::byte{1};
  auto ipv6Ext =
      testpkt::Build(testpkt::Desc{kProtoUDP, "2001:db8::2", 1, "2001:db8::3", 2, 0, "x", false});
  ipv6Ext[6] = std::byte{0};  // hop-by-hop options
  auto truncated = testpkt::Build(testpkt::Desc{});
  truncated.resize(30);
  auto badLength = testpkt::Build(testpkt::Desc{});
  badLength[3] = std::byte{0xff};
  auto version5 = testpkt::Build(testpkt::Desc{});
  version5[0] = std::byte{0x55};

  const std::pair<const char*, std::vector<std::byte>> cases[] = {
      {"first fragment", fragment},
      {"later fragment", laterFragment},
      {"icmp", icmp},
      {"ipv6 extension header", ipv6Ext},
      {"truncated", truncated},
      {"length beyond data", badLength},
      {"version 5", version5},
      {"empty", {}},
  };
  for (const auto& [name, pkt] : cases) {
    tun2socks::PacketInfo info;
    EXPECT_FALSE(tun2socks::ParsePacket(pkt, info)) << name;
  }
}

}  // namespace
