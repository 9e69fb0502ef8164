// Builds IPv4/IPv6 TCP and UDP packets with checksums computed from scratch,
// independently of the incremental updates under test.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/packet.h"

namespace testpkt {

// Tests often fill this positionally, so the member order (proto, src, sport, dst, dport,
// tcpFlags, payload, udpNoChecksum) is part of its use. The defaults make an IPv4 TCP SYN carrying
// "hello".
struct Desc {
  std::uint8_t proto = tun2socks::kProtoTCP;
  std::string src = "10.0.0.2";
  std::uint16_t sport = 40000;
  std::string dst = "203.0.113.10";
  std::uint16_t dport = 80;
  std::uint8_t tcpFlags = tun2socks::kTcpSyn;
  std::string payload = "hello";
  // Build honours this only for IPv4. IPv6 UDP always gets a checksum.
  bool udpNoChecksum = false;
};

// Writes big-endian without a bounds check, so the caller must keep i + 1 inside the vector.
inline void put16(std::vector<std::byte>& p, std::size_t i, std::uint16_t v) {
  p[i] = std::byte(v >> 8);
  p[i + 1] = std::byte(v & 0xff);
}

inline std::uint16_t get16(const std::vector<std::byte>& p, std::size_t i) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[i]) << 8 |
                                    std::to_integer<unsigned>(p[i + 1]));
}

// Sums the pseudo header of the packet (addresses, protocol, transport
// length), not folded.
inline std::uint32_t PseudoSum(const std::vector<std::byte>& p) {
  // The family comes from the version nibble. IPv6 is taken to have a bare 40-byte header with no
  // extension headers.
  const bool v4 = std::to_integer<unsigned>(p[0]) >> 4 == 4;
  const std::size_t ipLen = v4 ? (std::to_integer<unsigned>(p[0]) & 0xf) * 4u : 40;
  std::uint32_t pseudo = 0;
  // This sums the IPv4 addresses at bytes 12 to 19, or the IPv6 addresses at bytes 8 to 39, as
  // 16-bit words.
  for (std::size_t i = v4 ? 12 : 8; i < (v4 ? 20u : 40u); i += 2) pseudo += get16(p, i);
  pseudo += std::to_integer<unsigned>(p[v4 ? 9 : 6]);
  // The transport length is everything after the IP header, so any trailing bytes in the vector
  // count too.
  pseudo += static_cast<std::uint32_t>(p.size() - ipLen);
  return pseudo;
}

// Sets the IPv4 header checksum and the TCP or UDP checksum from scratch.
inline void FillChecksums(std::vector<std::byte>& p) {
  const bool v4 = std::to_integer<unsigned>(p[0]) >> 4 == 4;
  const std::size_t l4 = v4 ? (std::to_integer<unsigned>(p[0]) & 0xf) * 4u : 40;
  const auto proto = std::to_integer<std::uint8_t>(p[v4 ? 9 : 6]);
  if (v4) {
    put16(p, 10, 0);
    // The field is zeroed first so that the old checksum does not enter its own sum.
    put16(p, 10, tun2socks::InternetChecksum(std::span(p).first(l4)));
  }
  // The checksum field sits 16 bytes into a TCP header and 6 bytes into a UDP header.
  const std::size_t cs = l4 + (proto == tun2socks::kProtoTCP ? 16 : 6);
  put16(p, cs, 0);
  std::uint16_t sum = tun2socks::InternetChecksum(std::span(p).subspan(l4), PseudoSum(p));
  // In UDP a zero checksum means none was sent, so a computed 0 is stored as 0xffff, its ones'
  // complement equivalent.
  if (proto == tun2socks::kProtoUDP && sum == 0) sum = 0xffff;
  put16(p, cs, sum);
}

// What a kernel hands over for checksum offload: the transport checksum
// field holds only the pseudo-header sum, folded and not complemented.
inline void MakePartial(std::vector<std::byte>& p) {
  const bool v4 = std::to_integer<unsigned>(p[0]) >> 4 == 4;
  const std::size_t l4 = v4 ? (std::to_integer<unsigned>(p[0]) & 0xf) * 4u : 40;
  const auto proto = std::to_integer<std::uint8_t>(p[v4 ? 9 : 6]);
  std::uint32_t sum = PseudoSum(p);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  put16(p, l4 + (proto == tun2socks::kProtoTCP ? 16 : 6), static_cast<std::uint16_t>(sum));
}

inline std::vector<std::byte> Build(const Desc& s) {
  auto src = boost::asio::ip::make_address(s.src);
  auto dst = boost::asio::ip::make_address(s.dst);
  // The family comes from src alone; dst must be of the same family.
  const bool v4 = src.is_v4();
  const std::size_t ipLen = v4 ? 20 : 40;
  // The TCP header is 20 bytes with no options, and the UDP header is 8 bytes.
  const std::size_t l4Len = (s.proto == tun2socks::kProtoTCP ? 20 : 8) + s.payload.size();
  std::vector<std::byte> p(ipLen + l4Len);
  auto copyAddr = [&p](std::size_t off, const boost::asio::ip::address& a) {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      for (std::size_t i = 0; i < 4; ++i) p[off + i] = std::byte(b[i]);
    } else {
      auto b = a.to_v6().to_bytes();
      for (std::size_t i = 0; i < 16; ++i) p[off + i] = std::byte(b[i]);
    }
  };
  if (v4) {
    // Version 4 with a header length of 5 words gives a 20-byte header. The IP header checksum
    // offsets elsewhere rely on that.
    p[0] = std::byte{0x45};
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    p[6] = std::byte{0x40};  // DF
    p[8] = std::byte{64};
    p[9] = std::byte(s.proto);
    copyAddr(12, src);
    copyAddr(16, dst);
    // The vector starts zeroed, so the checksum field is still 0 while the header is summed.
    put16(p, 10, tun2socks::InternetChecksum(std::span(p).first(20)));
  } else {
    p[0] = std::byte{0x60};
    // The IPv6 payload length excludes the 40-byte fixed header.
    put16(p, 4, static_cast<std::uint16_t>(l4Len));
    p[6] = std::byte(s.proto);
    p[7] = std::byte{64};
    copyAddr(8, src);
    copyAddr(24, dst);
  }
  const std::size_t l4 = ipLen;
  put16(p, l4, s.sport);
  put16(p, l4 + 2, s.dport);
  std::size_t payloadAt;
  if (s.proto == tun2socks::kProtoTCP) {
    // Only the upper half of the sequence number is set, so it reads 0x12340000. The segmentation
    // and reset tests count from that value.
    put16(p, l4 + 4, 0x1234);
    // A data offset of 5 words means a 20-byte TCP header with no options.
    p[l4 + 12] = std::byte{0x50};
    p[l4 + 13] = std::byte(s.tcpFlags);
    put16(p, l4 + 14, 65535);
    payloadAt = l4 + 20;
  } else {
    put16(p, l4 + 4, static_cast<std::uint16_t>(l4Len));
    payloadAt = l4 + 8;
  }
  for (std::size_t i = 0; i < s.payload.size(); ++i) p[payloadAt + i] = std::byte(s.payload[i]);
  // An IPv4 UDP packet without a checksum leaves the field at zero, as the vector was created.
  if (s.proto == tun2socks::kProtoUDP && s.udpNoChecksum && v4) return p;
  std::uint32_t pseudo = 0;
  for (std::size_t i = v4 ? 12 : 8; i < (v4 ? 20u : 40u); i += 2) {
    pseudo += static_cast<std::uint32_t>(std::to_integer<unsigned>(p[i]) << 8 |
                                         std::to_integer<unsigned>(p[i + 1]));
  }
  // This is the same sum as PseudoSum, but it takes the transport length from l4Len rather than
  // the vector size.
  pseudo += s.proto + static_cast<std::uint32_t>(l4Len);
  std::uint16_t cs = tun2socks::InternetChecksum(std::span(p).subspan(l4), pseudo);
  if (s.proto == tun2socks::kProtoUDP && cs == 0) cs = 0xffff;
  put16(p, l4 + (s.proto == tun2socks::kProtoTCP ? 16 : 6), cs);
  return p;
}

}  // namespace testpkt
