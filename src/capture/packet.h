// IP packet headers as the address translation sees them: the flow a TCP or
// UDP packet belongs to, rewriting its addresses and ports with the checksums
// kept right, the virtio-net header the TUN device puts in front of packets
// (checksum completion and segmentation of GSO super-packets), and resets.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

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

// The virtio-net header (struct virtio_net_hdr, little endian) that a TUN
// device opened with IFF_VNET_HDR puts in front of every packet.
inline constexpr std::size_t kVnetHdrSize = 10;
inline constexpr std::uint8_t kVnetNeedsCsum = 1;
inline constexpr std::uint8_t kVnetDataValid = 2;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcpV4 = 1;
inline constexpr std::uint8_t kGsoUdp = 3;  // IP fragmentation offload, never enabled
inline constexpr std::uint8_t kGsoTcpV6 = 4;
inline constexpr std::uint8_t kGsoUdpL4 = 5;
inline constexpr std::uint8_t kGsoEcn = 0x80;

struct VnetHdr {
  std::uint8_t flags = 0;
  std::uint8_t gsoType = kGsoNone;
  std::uint16_t hdrLen = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t csumStart = 0;
  std::uint16_t csumOffset = 0;

  bool NeedsCsum() const { return (flags & kVnetNeedsCsum) != 0; }
  bool IsGso() const { return (gsoType & ~kGsoEcn) != kGsoNone; }
  // False when fewer than kVnetHdrSize bytes are given.
  static bool Parse(std::span<const std::byte> b, VnetHdr& out);
  void Write(std::span<std::byte> b) const;
  bool operator==(const VnetHdr&) const = default;
};

// Parses an IPv4 or IPv6 packet carrying TCP or UDP directly (no IPv6
// extension headers, no IPv4 fragments). False for anything else, truncated
// or malformed packets included.
bool ParsePacket(std::span<const std::byte> packet, PacketInfo& out);

// Rewrites the packet's source and destination addresses and ports in place
// and updates the IPv4 header checksum and the TCP or UDP checksum
// incrementally. `info` must come from ParsePacket of this packet; the new
// addresses must be of the packet's family.
// With `partial` the transport checksum field holds only the pseudo-header
// sum (a packet marked NEEDS_CSUM, its checksum starting at the transport
// header): only the address change is folded in, the ports being covered
// when the checksum is completed.
void RewritePacket(std::span<std::byte> packet, const PacketInfo& info, const AddrPort& src,
                   const AddrPort& dst, bool partial = false);

// True when the header's NEEDS_CSUM describes the TCP or UDP checksum of
// this packet the usual way (start at the transport header, offset of its
// checksum field), so that RewritePacket(partial = true) keeps it right.
bool PartialChecksumAtTransport(const VnetHdr& h, const PacketInfo& info);

// Completes a NEEDS_CSUM checksum: sums from csumStart to the end of the IP
// packet (starting from what the field holds) and stores the result at
// csumStart + csumOffset. False when the offsets lie outside the packet.
bool CompleteChecksum(std::span<std::byte> packet, const VnetHdr& h);

// Cuts a TCP (TSO) or UDP (USO) super-packet into packets carrying at most
// gsoSize bytes of payload each, every one with its own IP header, lengths
// and full checksums (TCP: sequence numbers advanced, FIN and PSH on the last
// segment only, CWR on the first only; IPv4 identification counted up).
// Packets that are not super-packets come back as one packet with the
// checksum completed. False for anything malformed or of another GSO type.
bool SegmentGso(std::span<const std::byte> packet, const VnetHdr& h,
                std::vector<std::vector<std::byte>>& out);

// The reset answering a TCP segment that belongs to no known connection
// (RFC 9293 3.10.7.1), with full checksums; false for a segment that itself
// carries RST.
bool BuildTcpReset(std::span<const std::byte> packet, const PacketInfo& info,
                   std::vector<std::byte>& out);

// The IP and UDP headers in front of a datagram sent from `src` to `dst`
// (one family): 28 bytes for IPv4, 48 for IPv6.
inline std::size_t UdpHeadersSize(std::uint8_t version) { return version == 4 ? 28 : 48; }

// Writes the IP and UDP headers of a datagram from `src` to `dst` into the
// first UdpHeadersSize bytes of `packet`, whose remaining bytes are the
// payload (at most 65,535 bytes of IP packet in all for IPv4, of IP payload
// for IPv6). TTL 64; the IPv4 header checksum is set. With `partial` the
// UDP checksum field holds only the pseudo-header sum, for a virtio-net
// header that asks for the checksum to be completed (NEEDS_CSUM at the UDP
// header, offset 6); otherwise the whole checksum is computed.
void WriteUdpHeaders(std::span<std::byte> packet, const AddrPort& src, const AddrPort& dst,
                     std::uint16_t ipId, bool partial);

// The Internet checksum of data (ones' complement of the ones' complement
// sum), for tests and for building packets.
std::uint16_t InternetChecksum(std::span<const std::byte> data, std::uint32_t initial = 0);

// True when the packet's IPv4 header checksum (if any) and TCP or UDP
// checksum verify.
bool ChecksumsValid(std::span<const std::byte> packet);

}  // namespace tun2socks
