// IP packet headers as the stack's address translation sees them: the flow a
// TCP or UDP packet belongs to, and rewriting its addresses and ports with
// the checksums kept right.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace tun2socks {

inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;

inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpAck = 0x10;

// An address of either family: IPv4 in the first four bytes.
struct IpAddr {
  std::uint8_t version = 4;
  std::array<std::uint8_t, 16> b{};
  bool operator==(const IpAddr&) const = default;
  std::size_t Size() const { return version == 4 ? 4 : 16; }
  boost::asio::ip::address ToAsio() const;
  static IpAddr FromAsio(const boost::asio::ip::address& a);
};

struct AddrPort {
  IpAddr ip;
  std::uint16_t port = 0;
  bool operator==(const AddrPort&) const = default;
};

// A transport flow seen from the application: its source and the destination
// it sent to.
struct FlowKey {
  std::uint8_t proto = 0;
  AddrPort src;
  AddrPort dst;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const;
};

// The header facts of one TCP or UDP packet.
struct PacketInfo {
  FlowKey flow;
  std::size_t l4Offset = 0;
  std::uint8_t tcpFlags = 0;
};

// Parses an IPv4 or IPv6 packet carrying TCP or UDP directly (no IPv6
// extension headers, no IPv4 fragments). False for anything else, truncated
// or malformed packets included.
bool ParsePacket(std::span<const std::byte> packet, PacketInfo& out);

// Rewrites the packet's source and destination addresses and ports in place
// and updates the IPv4 header checksum and the TCP or UDP checksum
// incrementally. `info` must come from ParsePacket of this packet; the new
// addresses must be of the packet's family.
void RewritePacket(std::span<std::byte> packet, const PacketInfo& info, const AddrPort& src,
                   const AddrPort& dst);

// The Internet checksum of data (ones' complement of the ones' complement
// sum), for tests and for building packets.
std::uint16_t InternetChecksum(std::span<const std::byte> data, std::uint32_t initial = 0);

// True when the packet's IPv4 header checksum (if any) and TCP or UDP
// checksum verify.
bool ChecksumsValid(std::span<const std::byte> packet);

}  // namespace tun2socks
