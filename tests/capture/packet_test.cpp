// Parsing and address translation of IP packets: after a rewrite the packet
// carries the new addresses and ports and its checksums verify, as a full
// recomputation would make them.
#include <gtest/gtest.h>

#include <tuple>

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

// A packet to build, plus the endpoints that RewritePacket must write into it.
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
  // The cases cover odd payload lengths, edge ports 1 and 65535, an empty UDP payload, IPv6, and
  // an IPv4 UDP packet without a checksum.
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
    // The built packet must verify before the rewrite, so a later failure can only come from
    // RewritePacket.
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
      // Byte 26 is the UDP checksum behind a 20-byte IPv4 header. It must stay 0 rather than be
      // filled in.
      EXPECT_EQ(pkt[20 + 6], std::byte{0});
    }

    // And back: the original packet, byte for byte.
    tun2socks::RewritePacket(pkt, after, info.flow.src, info.flow.dst);
    // The packet is compared byte for byte, not only checked for valid checksums. An incremental
    // update could leave 0xffff where a full computation gives 0x0000, and both would verify.
    EXPECT_EQ(pkt, testpkt::Build(c.desc));
  }
}

TEST(PacketTest, RefusesWhatItCannotTranslate) {
  auto fragment = testpkt::Build(testpkt::Desc{});
  // Byte 6 set to 0x20 raises the more-fragments flag with offset 0.
  fragment[6] = std::byte{0x20};  // more fragments
  auto laterFragment = testpkt::Build(testpkt::Desc{});
  laterFragment[6] = std::byte{0x00};
  // The fragment offset becomes 0x0010, that is 16 units of 8 bytes, so data starts at byte 128
  // with no more-fragments flag.
  laterFragment[7] = std::byte{0x10};
  auto icmp = testpkt::Build(testpkt::Desc{});
  // Protocol 1 is ICMP, which has no ports to translate.
  icmp[9] = std::byte{1};
  auto ipv6Ext =
      testpkt::Build(testpkt::Desc{kProtoUDP, "2001:db8::2", 1, "2001:db8::3", 2, 0, "x", false});
  // A next-header value of 0 means hop-by-hop options rather than UDP.
  ipv6Ext[6] = std::byte{0};  // hop-by-hop options
  auto truncated = testpkt::Build(testpkt::Desc{});
  // This keeps the 20-byte IPv4 header but only 10 of the 20 TCP header bytes.
  truncated.resize(30);
  auto badLength = testpkt::Build(testpkt::Desc{});
  // The total length becomes 0x00ff = 255, while the packet holds 20 + 20 + 5 = 45 bytes.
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
  // Each case, including the empty vector, must make ParsePacket return false.
  for (const auto& [name, pkt] : cases) {
    tun2socks::PacketInfo info;
    EXPECT_FALSE(tun2socks::ParsePacket(pkt, info)) << name;
  }
}

}  // namespace

namespace {

using tun2socks::VnetHdr;

// This builds the header a kernel gives with checksum offload. csumStart is the transport header,
// fixed at 20 or 40 bytes since the builder adds no IP options, and csumOffset is the checksum
// field within it.
VnetHdr partialHdr(const std::vector<std::byte>& pkt) {
  const bool v4 = std::to_integer<unsigned>(pkt[0]) >> 4 == 4;
  const auto proto = std::to_integer<std::uint8_t>(pkt[v4 ? 9 : 6]);
  VnetHdr h;
  h.flags = tun2socks::kVnetNeedsCsum;
  h.csumStart = v4 ? 20 : 40;
  h.csumOffset = proto == kProtoTCP ? 16 : 6;
  return h;
}

// A packet marked NEEDS_CSUM keeps only the pseudo-header sum in its
// checksum field. After the rewrite, completing the checksum as the kernel
// does must give exactly the packet built from scratch with the new
// addresses and ports.
TEST(PacketTest, PartialChecksumRewriteCompletesToTheFullChecksum) {
  // The cases cover an odd-length payload, an empty SYN to port 65535, UDP over both families, and
  // a 999-byte IPv6 TCP payload.
  const testpkt::Desc cases[] = {
      {kProtoTCP, "10.0.0.2", 40000, "203.0.113.10", 80, tun2socks::kTcpAck, "odd", false},
      {kProtoTCP, "192.168.200.200", 1, "1.1.1.1", 65535, tun2socks::kTcpSyn, "", false},
      {kProtoUDP, "10.0.0.2", 5353, "198.51.100.7", 53, 0, "query", false},
      {kProtoTCP, "2001:db8::2", 50000, "2001:db8:ffff::10", 443, 0x18, std::string(999, 'x'),
       false},
      {kProtoUDP, "2001:db8::2", 9, "2001:db8::53", 53, 0, "q", false},
  };
  for (const auto& d : cases) {
    SCOPED_TRACE(d.src + " -> " + d.dst);
    const bool v4 = d.src.find(':') == std::string::npos;
    testpkt::Desc rewritten = d;
    rewritten.src = v4 ? "198.19.0.7" : "fd76:7874:7475:0:1::7";
    rewritten.sport = 1030;
    rewritten.dst = v4 ? "198.18.0.1" : "fd76:7874:7475::1";
    rewritten.dport = 39999;

    auto pkt = testpkt::Build(d);
    testpkt::MakePartial(pkt);
    const VnetHdr h = partialHdr(pkt);
    tun2socks::PacketInfo info;
    ASSERT_TRUE(tun2socks::ParsePacket(pkt, info));
    ASSERT_TRUE(tun2socks::PartialChecksumAtTransport(h, info));
    // The final true rewrites in partial mode: only the pseudo-header part of the checksum field
    // follows the new addresses and ports.
    tun2socks::RewritePacket(pkt, info, ap(rewritten.src, rewritten.sport),
                             ap(rewritten.dst, rewritten.dport), true);
    // Still partial: what the kernel would have made for the new addresses.
    auto expectPartial = testpkt::Build(rewritten);
    testpkt::MakePartial(expectPartial);
    EXPECT_EQ(pkt, expectPartial);

    // Completing the checksum must give the same bytes as a full build, not just a checksum that
    // verifies.
    ASSERT_TRUE(tun2socks::CompleteChecksum(pkt, h));
    EXPECT_TRUE(tun2socks::ChecksumsValid(pkt));
    EXPECT_EQ(pkt, testpkt::Build(rewritten));
  }
}

TEST(PacketTest, CompleteChecksumRefusesOffsetsOutsideThePacket) {
  auto pkt = testpkt::Build(testpkt::Desc{});
  VnetHdr h = partialHdr(pkt);
  // A csumStart at the packet size leaves no transport bytes to sum.
  h.csumStart = static_cast<std::uint16_t>(pkt.size());
  EXPECT_FALSE(tun2socks::CompleteChecksum(pkt, h));
  h = partialHdr(pkt);
  // The checksum field itself would then lie beyond the end of the packet.
  h.csumOffset = static_cast<std::uint16_t>(pkt.size());
  EXPECT_FALSE(tun2socks::CompleteChecksum(pkt, h));
  // Neither refusal may have written into the packet.
  EXPECT_EQ(pkt, testpkt::Build(testpkt::Desc{}));
}

// Reads a big-endian 32-bit value, such as a TCP sequence or acknowledgment number.
std::uint32_t get32(const std::vector<std::byte>& p, std::size_t i) {
  return std::uint32_t(testpkt::get16(p, i)) << 16 | testpkt::get16(p, i + 2);
}

struct GsoCase {
  const char* name;
  testpkt::Desc desc;
  std::uint8_t gsoType;
  std::uint16_t gsoSize;
  std::size_t segments;
};

// A super-packet cut for a receiver that takes only whole packets: every
// segment verifies by full recomputation, carries its share of the payload
// in order, and TCP sequence numbers and flags follow the segments.
TEST(PacketTest, SegmentGsoCutsSuperPackets) {
  // The bytes vary with position (i * 7 shifted by i / 251), so a segment placed in the wrong
  // order or at the wrong offset changes the joined text.
  std::string payload(5000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  // CWR may stay only on the first segment, and FIN and PSH only on the last. ACK must appear on
  // every segment.
  const std::uint8_t tcpFlags = 0x80 | 0x18 | tun2socks::kTcpFin;  // CWR, PSH+ACK, FIN
  // The segment count is the payload length divided by gsoSize, rounded up. For example, tcp4
  // gives 3 * 1448 = 4344 with 656 bytes left, so 4 segments. udp6 gives 4 * 1232 = 4928 with 72
  // left, so 5 segments.
  const GsoCase cases[] = {
      {"tcp4",
       {kProtoTCP, "10.0.0.2", 1, "203.0.113.10", 80, tcpFlags, payload, false},
       tun2socks::kGsoTcpV4,
       1448,
       4},
      {"tcp4 ecn",
       {kProtoTCP, "10.0.0.2", 1, "203.0.113.10", 80, tcpFlags, payload, false},
       tun2socks::kGsoTcpV4 | tun2socks::kGsoEcn,
       1000,
       5},
      {"tcp6",
       {kProtoTCP, "2001:db8::2", 1, "2001:db8::3", 443, tcpFlags, payload, false},
       tun2socks::kGsoTcpV6,
       1428,
       4},
      {"udp4",
       {kProtoUDP, "10.0.0.2", 4433, "198.51.100.7", 443, 0, payload, false},
       tun2socks::kGsoUdpL4,
       1200,
       5},
      {"udp6",
       {kProtoUDP, "2001:db8::2", 4433, "2001:db8::3", 443, 0, payload, false},
       tun2socks::kGsoUdpL4,
       1232,
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto super = testpkt::Build(c.desc);
    const bool v4 = c.desc.src.find(':') == std::string::npos;
    const bool tcp = c.desc.proto == kProtoTCP;
    // Starting the identification at 0xfffe makes it run 0xfffe, 0xffff, 0x0000, 0x0001 across the
    // segments.
    if (v4) testpkt::put16(super, 4, 0xfffe);  // identification, wraps
    // The checksums are refilled because the identification changed. MakePartial then replaces the
    // transport checksum with the pseudo-header sum.
    testpkt::FillChecksums(super);
    testpkt::MakePartial(super);
    VnetHdr h = partialHdr(super);
    h.gsoType = c.gsoType;
    h.gsoSize = c.gsoSize;
    std::vector<std::vector<std::byte>> out;
    ASSERT_TRUE(tun2socks::SegmentGso(super, h, out));
    ASSERT_EQ(out.size(), c.segments);
    const std::size_t l4 = v4 ? 20 : 40;
    const std::size_t hdrs = l4 + (tcp ? 20 : 8);
    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& s = out[i];
      EXPECT_TRUE(tun2socks::ChecksumsValid(s));
      const std::size_t len = s.size() - hdrs;
      // Every segment but the last carries exactly gsoSize bytes. For tcp4 the last carries 5000 -
      // 3 * 1448 = 656.
      EXPECT_EQ(len, i + 1 < out.size() ? c.gsoSize : payload.size() - i * c.gsoSize);
      joined.append(reinterpret_cast<const char*>(s.data()) + hdrs, len);
      if (v4) {
        EXPECT_EQ(testpkt::get16(s, 2), s.size());
        EXPECT_EQ(testpkt::get16(s, 4), static_cast<std::uint16_t>(0xfffe + i));
      } else {
        EXPECT_EQ(testpkt::get16(s, 4), s.size() - 40);
      }
      if (tcp) {
        // The sequence number advances by gsoSize per segment. Segment 2 of tcp4 starts at
        // 0x12340000 + 2896.
        EXPECT_EQ(get32(s, l4 + 4), 0x12340000u + i * c.gsoSize);
        auto f = std::to_integer<std::uint8_t>(s[l4 + 13]);
        const bool last = i + 1 == out.size();
        EXPECT_EQ((f & tun2socks::kTcpFin) != 0, last);
        EXPECT_EQ((f & 0x08) != 0, last);    // PSH
        EXPECT_EQ((f & 0x80) != 0, i == 0);  // CWR
        EXPECT_NE(f & tun2socks::kTcpAck, 0);
      } else {
        // Each UDP segment gets its own length field, covering its header and its share of the
        // payload.
        EXPECT_EQ(testpkt::get16(s, l4 + 4), s.size() - l4);
      }
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(PacketTest, SegmentGsoRefusesMismatchedTypes) {
  auto tcp4 = testpkt::Build(testpkt::Desc{});
  auto udp6 =
      testpkt::Build(testpkt::Desc{kProtoUDP, "2001:db8::2", 1, "2001:db8::3", 2, 0, "xy", false});
  const std::tuple<const char*, std::vector<std::byte>, std::uint8_t, std::uint16_t> cases[] = {
      {"tcp4 as tcp6", tcp4, tun2socks::kGsoTcpV6, 100},
      {"tcp4 as udp", tcp4, tun2socks::kGsoUdpL4, 100},
      {"udp as tcp6", udp6, tun2socks::kGsoTcpV6, 100},
      {"fragmentation offload", udp6, tun2socks::kGsoUdp, 100},
      {"segment size 0", tcp4, tun2socks::kGsoTcpV4, 0},
  };
  for (const auto& [name, pkt, type, size] : cases) {
    VnetHdr h = partialHdr(pkt);
    h.gsoType = type;
    h.gsoSize = size;
    std::vector<std::vector<std::byte>> out;
    EXPECT_FALSE(tun2socks::SegmentGso(pkt, h, out)) << name;
    // A refused packet must add nothing to out.
    EXPECT_TRUE(out.empty()) << name;
  }
  // Not a super-packet: one packet, checksum completed.
  auto partial = tcp4;
  testpkt::MakePartial(partial);
  std::vector<std::vector<std::byte>> out;
  // The GSO fields are left as VnetHdr sets them. The packet comes back whole, with its checksum
  // completed to the fully built one.
  ASSERT_TRUE(tun2socks::SegmentGso(partial, partialHdr(partial), out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], tcp4);
}

// Resets for segments of unknown connections: from the segment's
// destination to its source, sequence numbers as RFC 9293 3.10.7.1 says.
TEST(PacketTest, ResetAnswersUnknownSegments) {
  struct ResetCase {
    const char* name;
    testpkt::Desc desc;
    std::uint32_t ack;  // the segment's acknowledgment number
    std::uint32_t wantSeq;
    std::uint32_t wantAck;
    std::uint8_t wantFlags;
  };
  // This is the sequence number Build writes into every TCP segment.
  const std::uint32_t seq = 0x12340000;
  // A segment with ACK gets a reset whose sequence is that ACK, without the ACK flag. A segment
  // without ACK gets sequence 0 and an ACK of its sequence plus payload length plus one for SYN or
  // FIN. For example, FIN with "abc" gives seq + 3 + 1.
  const ResetCase cases[] = {
      {"ack",
       {kProtoTCP, "10.0.0.2", 5, "203.0.113.10", 80, tun2socks::kTcpAck, "", false},
       0xabcdef01,
       0xabcdef01,
       0,
       tun2socks::kTcpRst},
      {"data with ack",
       {kProtoTCP, "2001:db8::2", 5, "2001:db8::3", 80, 0x18, "hello", false},
       77,
       77,
       0,
       tun2socks::kTcpRst},
      {"fin without ack",
       {kProtoTCP, "10.0.0.2", 5, "203.0.113.10", 80, tun2socks::kTcpFin, "abc", false},
       0,
       0,
       seq + 4,
       tun2socks::kTcpRst | tun2socks::kTcpAck},
      {"syn without ack",
       {kProtoTCP, "10.0.0.2", 5, "1.1.1.1", 443, tun2socks::kTcpSyn, "", false},
       0,
       0,
       seq + 1,
       tun2socks::kTcpRst | tun2socks::kTcpAck},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkt = testpkt::Build(c.desc);
    const std::size_t l4 = c.desc.src.find(':') == std::string::npos ? 20 : 40;
    testpkt::put16(pkt, l4 + 8, static_cast<std::uint16_t>(c.ack >> 16));
    testpkt::put16(pkt, l4 + 10, static_cast<std::uint16_t>(c.ack));
    // The acknowledgment number was written after Build computed the checksum, so the checksums
    // are redone before parsing.
    testpkt::FillChecksums(pkt);
    tun2socks::PacketInfo info;
    ASSERT_TRUE(tun2socks::ParsePacket(pkt, info));
    std::vector<std::byte> rst;
    ASSERT_TRUE(tun2socks::BuildTcpReset(pkt, info, rst));
    EXPECT_TRUE(tun2socks::ChecksumsValid(rst));
    tun2socks::PacketInfo r;
    ASSERT_TRUE(tun2socks::ParsePacket(rst, r));
    EXPECT_EQ(r.flow.src, info.flow.dst);
    EXPECT_EQ(r.flow.dst, info.flow.src);
    EXPECT_EQ(r.tcpFlags, c.wantFlags);
    EXPECT_EQ(get32(rst, r.l4Offset + 4), c.wantSeq);
    // The offset of the acknowledgment number comes from the parsed reply, so IPv4 and IPv6 share
    // these checks.
    EXPECT_EQ(get32(rst, r.l4Offset + 8), c.wantAck);
  }
  // Never a reset for a reset.
  auto rstIn = testpkt::Build(
      testpkt::Desc{kProtoTCP, "10.0.0.2", 5, "203.0.113.10", 80, tun2socks::kTcpRst, "", false});
  tun2socks::PacketInfo info;
  ASSERT_TRUE(tun2socks::ParsePacket(rstIn, info));
  std::vector<std::byte> out;
  // A reset must never answer a segment that is itself a reset, so BuildTcpReset returns false.
  EXPECT_FALSE(tun2socks::BuildTcpReset(rstIn, info, out));
}

}  // namespace
