/*
 * Reads and writes the IPv4/IPv6, TCP and UDP headers that the address translation works on, and
 * the virtio-net header in front of each TUN packet. ParsePacket yields a PacketInfo (flow key,
 * transport offset, TCP flags), which RewritePacket, BuildTcpReset and the checksum helpers then
 * take as given, so it must describe the same bytes. Checksums are kept in one of two ways. When
 * only addresses and ports change, they are updated incrementally through ChecksumDelta. For
 * packets this code builds or cuts, fillChecksums computes them from scratch. Header fields are
 * big-endian, except the virtio-net header's, which are little-endian.
 */
#include "capture/packet.h"

#include <cstring>

namespace tun2socks {
namespace {

// Span indexing is unchecked, so the offset must lie inside the span.
std::uint8_t at(std::span<const std::byte> p, std::size_t i) {
  return std::to_integer<std::uint8_t>(p[i]);
}
// Network byte order: bytes 0x12, 0x34 give 0x1234.
std::uint16_t be16(std::span<const std::byte> p, std::size_t i) {
  return static_cast<std::uint16_t>(at(p, i) << 8 | at(p, i + 1));
}
void put16(std::span<std::byte> p, std::size_t i, std::uint16_t v) {
  p[i] = std::byte(v >> 8);
  p[i + 1] = std::byte(v & 0xff);
}

// Ones' complement sum of 16-bit big-endian words, not folded.
std::uint32_t sumWords(const std::uint8_t* d, std::size_t n, std::uint32_t acc = 0) {
  std::size_t i = 0;
  // Pairs bytes into big-endian words. The 32-bit accumulator is not folded here, so carries pile
  // up in its upper bits until fold.
  for (; i + 1 < n; i += 2) acc += static_cast<std::uint32_t>(d[i] << 8 | d[i + 1]);
  // An odd trailing byte counts as the high half of a zero-padded word: a lone 0xAB adds 0xAB00.
  if (i < n) acc += static_cast<std::uint32_t>(d[i] << 8);
  return acc;
}

// Adds the carries back in until 16 bits remain. For example, 0x2FFFE becomes 0xFFFE + 2 =
// 0x10000, and then 0x0000 + 1 = 0x0001.
std::uint16_t fold(std::uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

std::uint32_t be32(std::span<const std::byte> p, std::size_t i) {
  return std::uint32_t(be16(p, i)) << 16 | be16(p, i + 2);
}
void put32(std::span<std::byte> p, std::size_t i, std::uint32_t v) {
  put16(p, i, static_cast<std::uint16_t>(v >> 16));
  put16(p, i + 2, static_cast<std::uint16_t>(v & 0xffff));
}
// Little-endian reads and writes, used here for the virtio-net header.
std::uint16_t le16(std::span<const std::byte> p, std::size_t i) {
  return static_cast<std::uint16_t>(at(p, i) | at(p, i + 1) << 8);
}
void putLe16(std::span<std::byte> p, std::size_t i, std::uint16_t v) {
  p[i] = std::byte(v & 0xff);
  p[i + 1] = std::byte(v >> 8);
}

// Wide ones' complement sum over bytes, not folded.
std::uint64_t sumBytes(std::span<const std::byte> data, std::uint64_t acc = 0) {
  // The bytes are summed from zero and acc is added afterwards in 64 bits, so an acc wider than 32
  // bits is not cut down into sumWords' 32-bit accumulator.
  return sumWords(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                  static_cast<std::uint32_t>(0)) +
         acc;
}

// The IP packet's own length (the span may hold trailing bytes).
std::size_t ipLength(std::span<const std::byte> p, const PacketInfo& info) {
  // IPv4's total length includes the header; IPv6's payload length does not, hence the fixed 40
  // header bytes are added.
  return info.flow.src.ip.version == 4 ? be16(p, 2) : 40u + be16(p, 4);
}

// Sets the IPv4 header checksum (if any) and the TCP or UDP checksum of a
// whole packet from scratch.
void fillChecksums(std::span<std::byte> p, std::size_t l4, std::uint8_t proto) {
  const bool v4 = (at(p, 0) >> 4) == 4;
  const auto* raw = reinterpret_cast<const std::uint8_t*>(p.data());
  if (v4) {
    // The header checksum field is zeroed before summing, so the old value does not count. The sum
    // then runs over bytes 0 to l4, options included.
    put16(p, 10, 0);
    put16(p, 10, InternetChecksum(p.first(l4)));
  }
  // TCP keeps its checksum at offset 16 of its header, UDP at offset 6.
  const std::size_t csOff = l4 + (proto == kProtoTCP ? 16 : 6);
  put16(p, csOff, 0);
  // The pseudo-header is the two addresses (8 bytes at offset 12 for IPv4, 32 bytes at offset 8
  // for IPv6), then the protocol and the transport length. That length is the rest of the span, so
  // the span must end where the packet ends.
  std::uint64_t pseudo = v4 ? sumWords(raw + 12, 8) : sumWords(raw + 8, 32);
  pseudo += proto;
  pseudo += p.size() - l4;
  std::uint16_t cs = static_cast<std::uint16_t>(~fold(sumBytes(p.subspan(l4), pseudo)));
  // A computed 0 is stored as 0xFFFF. In ones' complement both stand for the same value, and for
  // UDP a zero field means no checksum.
  if (cs == 0) cs = 0xffff;
  put16(p, csOff, cs);
}

// Incremental update of a stored checksum for fields whose old and new
// 16-bit words are given (RFC 1624, eqn. 3: HC' = ~(~HC + ~m + m')).
struct ChecksumDelta {
  // Running sum of ~old and new words, not folded until Apply.
  std::uint32_t acc = 0;
  void Replace(const std::uint8_t* oldBytes, const std::uint8_t* newBytes, std::size_t n) {
    // Steps two bytes at a time. Addresses are 4 or 16 bytes, both even.
    for (std::size_t i = 0; i + 1 < n; i += 2) {
      acc += static_cast<std::uint16_t>(~(oldBytes[i] << 8 | oldBytes[i + 1]));
      acc += static_cast<std::uint32_t>(newBytes[i] << 8 | newBytes[i + 1]);
    }
  }
  void Replace16(std::uint16_t oldV, std::uint16_t newV) {
    acc += static_cast<std::uint16_t>(~oldV);
    acc += newV;
  }
  // ~stored recovers the sum the checksum was made from; the change is added, folded and
  // complemented again. Example: stored 0x1234 with acc 1 gives ~0x1234 = 0xEDCB, plus 1 = 0xEDCC,
  // complemented to 0x1233.
  std::uint16_t Apply(std::uint16_t stored) const {
    return static_cast<std::uint16_t>(~fold(static_cast<std::uint16_t>(~stored) + acc));
  }
};

}  // namespace

// Leaves out untouched when the span is too short; otherwise fills every field from the ten bytes.
bool VnetHdr::Parse(std::span<const std::byte> b, VnetHdr& out) {
  if (b.size() < kVnetHdrSize) return false;
  out.flags = at(b, 0);
  out.gsoType = at(b, 1);
  out.hdrLen = le16(b, 2);
  out.gsoSize = le16(b, 4);
  out.csumStart = le16(b, 6);
  out.csumOffset = le16(b, 8);
  return true;
}

// No length check is made here, so b must hold at least kVnetHdrSize bytes.
void VnetHdr::Write(std::span<std::byte> b) const {
  b[0] = std::byte(flags);
  b[1] = std::byte(gsoType);
  putLe16(b, 2, hdrLen);
  putLe16(b, 4, gsoSize);
  putLe16(b, 6, csumStart);
  putLe16(b, 8, csumOffset);
}

// Only version 4 is read as IPv4. Any other value reads all 16 bytes as IPv6.
boost::asio::ip::address IpAddr::ToAsio() const {
  if (version == 4) return boost::asio::ip::address_v4({b[0], b[1], b[2], b[3]});
  boost::asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), b.data(), 16);
  return boost::asio::ip::address_v6(bytes);
}

// version defaults to 4, so only the IPv6 branch sets it. Unused bytes stay zero, which matters
// because == compares all 16.
IpAddr IpAddr::FromAsio(const boost::asio::ip::address& a) {
  IpAddr out;
  if (a.is_v4()) {
    auto bytes = a.to_v4().to_bytes();
    std::memcpy(out.b.data(), bytes.data(), 4);
  } else {
    out.version = 6;
    auto bytes = a.to_v6().to_bytes();
    std::memcpy(out.b.data(), bytes.data(), 16);
  }
  return out;
}

std::size_t FlowKeyHash::operator()(const FlowKey& k) const {
  // FNV-1a over the fields that make the key.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const std::uint8_t* d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ d[i]) * 1099511628211ull;
  };
  mix(&k.proto, 1);
  // Only Size() bytes of each address are hashed, four for IPv4.
  mix(k.src.ip.b.data(), k.src.ip.Size());
  mix(k.dst.ip.b.data(), k.dst.ip.Size());
  std::uint16_t ports[2] = {k.src.port, k.dst.port};
  // Ports are hashed as they lie in memory (host byte order); only consistency within one process
  // matters for the hash.
  mix(reinterpret_cast<const std::uint8_t*>(ports), sizeof ports);
  return static_cast<std::size_t>(h);
}

bool ParsePacket(std::span<const std::byte> p, PacketInfo& out) {
  if (p.empty()) return false;
  unsigned version = at(p, 0) >> 4;
  std::size_t l4 = 0;
  std::uint8_t proto = 0;
  FlowKey k;
  if (version == 4) {
    if (p.size() < 20) return false;
    // IHL counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
    std::size_t ihl = (at(p, 0) & 0x0f) * 4u;
    std::size_t total = be16(p, 2);
    // The total length must cover the header and fit in the span. Bytes past the total length are
    // cut off below.
    if (ihl < 20 || total < ihl || total > p.size()) return false;
    // Fragments carry no ports after the first; they are not translated.
    if ((be16(p, 6) & 0x3fff) != 0) return false;
    proto = at(p, 9);
    k.src.ip.version = k.dst.ip.version = 4;
    std::memcpy(k.src.ip.b.data(), p.data() + 12, 4);
    std::memcpy(k.dst.ip.b.data(), p.data() + 16, 4);
    l4 = ihl;
    // From here on, p ends at the IP packet's end, so the transport length checks do not count
    // trailing bytes.
    p = p.first(total);
  } else if (version == 6) {
    if (p.size() < 40) return false;
    // No extension headers are walked: the next-header byte is taken directly as the transport
    // protocol.
    std::size_t total = 40u + be16(p, 4);
    if (total > p.size()) return false;
    proto = at(p, 6);
    k.src.ip.version = k.dst.ip.version = 6;
    std::memcpy(k.src.ip.b.data(), p.data() + 8, 16);
    std::memcpy(k.dst.ip.b.data(), p.data() + 24, 16);
    l4 = 40;
    p = p.first(total);
  } else {
    return false;
  }
  if (proto == kProtoTCP) {
    if (p.size() < l4 + 20) return false;
    // Data offset in 32-bit words: a high nibble of 5 gives 20 bytes. The whole TCP header,
    // options included, must fit.
    std::size_t doff = (at(p, l4 + 12) >> 4) * 4u;
    if (doff < 20 || p.size() < l4 + doff) return false;
    out.tcpFlags = at(p, l4 + 13);
  } else if (proto == kProtoUDP) {
    if (p.size() < l4 + 8) return false;
    out.tcpFlags = 0;
  } else {
    return false;
  }
  k.proto = proto;
  // TCP and UDP both keep their ports at offsets 0 and 2.
  k.src.port = be16(p, l4);
  k.dst.port = be16(p, l4 + 2);
  // out is only changed once every check has passed, so a false return leaves it as it was.
  out.flow = k;
  out.l4Offset = l4;
  return true;
}

void RewritePacket(std::span<std::byte> p, const PacketInfo& info, const AddrPort& src,
                   const AddrPort& dst, bool partial) {
  const auto& old = info.flow;
  auto* raw = reinterpret_cast<std::uint8_t*>(p.data());
  const std::size_t n = old.src.ip.Size();
  // Address offsets by family: 12 and 16 for IPv4, 8 and 24 for IPv6.
  const std::size_t srcOff = old.src.ip.version == 4 ? 12 : 8;
  const std::size_t dstOff = old.src.ip.version == 4 ? 16 : 24;

  // The address change is gathered once. It serves the IPv4 header checksum and, because addresses
  // are part of the pseudo-header, the transport checksum as well.
  ChecksumDelta addrs;
  // Old values come from info.flow, not from the bytes, so info must describe this packet as it
  // stands before the rewrite.
  addrs.Replace(old.src.ip.b.data(), src.ip.b.data(), n);
  addrs.Replace(old.dst.ip.b.data(), dst.ip.b.data(), n);
  std::memcpy(raw + srcOff, src.ip.b.data(), n);
  std::memcpy(raw + dstOff, dst.ip.b.data(), n);
  if (old.src.ip.version == 4) {
    std::uint16_t hc = be16(p, 10);
    // Only IPv4 has a header checksum.
    put16(p, 10, addrs.Apply(hc));
  }

  const std::size_t l4 = info.l4Offset;
  const std::size_t csOff = l4 + (old.proto == kProtoTCP ? 16 : 6);
  if (partial) {
    // The field holds the uncomplemented pseudo-header sum: the address
    // change is added to it as it stands.
    put16(p, l4, src.port);
    put16(p, l4 + 2, dst.port);
    // Ports are left out of this sum because the later completion sums the transport header, new
    // ports included, on its own.
    put16(p, csOff, fold(std::uint64_t(be16(p, csOff)) + addrs.acc));
    return;
  }
  // Copied from the address delta, so the transport checksum covers both the address and the port
  // changes.
  ChecksumDelta l4d = addrs;
  l4d.Replace16(old.src.port, src.port);
  l4d.Replace16(old.dst.port, dst.port);
  put16(p, l4, src.port);
  put16(p, l4 + 2, dst.port);
  std::uint16_t cs = be16(p, csOff);
  if (old.proto == kProtoUDP && cs == 0) {
    // IPv4 UDP without a checksum stays without one.
    if (old.src.ip.version == 4) return;
  }
  // For IPv6 a zero UDP checksum is not skipped and goes through the update like any other value.
  std::uint16_t updated = l4d.Apply(cs);
  // UDP cannot carry a computed 0, which would read as "no checksum", so 0xFFFF is stored instead.
  if (old.proto == kProtoUDP && updated == 0) updated = 0xffff;
  put16(p, csOff, updated);
}

// 16 and 6 are the offsets of the TCP and UDP checksum fields.
bool PartialChecksumAtTransport(const VnetHdr& h, const PacketInfo& info) {
  return h.NeedsCsum() && h.csumStart == info.l4Offset &&
         h.csumOffset == (info.flow.proto == kProtoTCP ? 16 : 6);
}

bool CompleteChecksum(std::span<std::byte> p, const VnetHdr& h) {
  std::size_t end = p.size();
  PacketInfo info;
  // When the packet parses, the sum stops at the IP length, leaving trailing bytes out. Otherwise
  // the whole span is summed.
  if (ParsePacket(p, info)) end = ipLength(p, info);
  // Both the start and the two-byte field must lie before end. For example, start 20 with offset
  // 16 needs end to be at least 38.
  if (h.csumStart >= end || std::size_t(h.csumStart) + h.csumOffset + 2 > end) return false;
  std::uint16_t cs =
      static_cast<std::uint16_t>(~fold(sumBytes(p.subspan(h.csumStart, end - h.csumStart))));
  if (cs == 0) cs = 0xffff;
  put16(p, std::size_t(h.csumStart) + h.csumOffset, cs);
  return true;
}

bool SegmentGso(std::span<const std::byte> p, const VnetHdr& h,
                std::vector<std::vector<std::byte>>& out) {
  PacketInfo info;
  if (!ParsePacket(p, info)) return false;
  // Bytes past the IP length are dropped before anything is copied.
  p = p.first(ipLength(p, info));
  const bool v4 = info.flow.src.ip.version == 4;
  const bool tcp = info.flow.proto == kProtoTCP;
  // A packet without GSO is copied whole, and its checksum is completed only if NEEDS_CSUM is set.
  // On failure the copy is popped again, so out gains nothing.
  if (!h.IsGso()) {
    out.emplace_back(p.begin(), p.end());
    if (h.NeedsCsum() && !CompleteChecksum(out.back(), h)) {
      out.pop_back();
      return false;
    }
    return true;
  }
  // The ECN bit is masked off, and the remaining type must match the packet's protocol and family.
  switch (h.gsoType & ~kGsoEcn) {
    case kGsoTcpV4:
      if (!tcp || !v4) return false;
      break;
    case kGsoTcpV6:
      if (!tcp || v4) return false;
      break;
    case kGsoUdpL4:
      if (tcp) return false;
      break;
    default: return false;
  }
  // A gsoSize of 0 would divide by zero in the segment count below.
  if (h.gsoSize == 0) return false;
  const std::size_t l4 = info.l4Offset;
  // hdrs counts every header copied into each segment, including TCP options.
  const std::size_t hdrs = l4 + (tcp ? (at(p, l4 + 12) >> 4) * 4u : 8u);
  const std::size_t payload = p.size() - hdrs;
  // Rounds up: 3000 payload bytes at gsoSize 1448 give 3 segments of 1448, 1448 and 104 bytes. An
  // empty payload still yields one segment.
  const std::size_t segs = payload == 0 ? 1 : (payload + h.gsoSize - 1) / h.gsoSize;
  // The identification, sequence number and flags are read once from the super-packet; each
  // segment derives its own values from them.
  const std::uint16_t id = v4 ? be16(p, 4) : 0;
  const std::uint32_t seq = tcp ? be32(p, l4 + 4) : 0;
  const std::uint8_t flags = tcp ? at(p, l4 + 13) : 0;
  for (std::size_t i = 0; i < segs; ++i) {
    const std::size_t off = i * h.gsoSize;
    const std::size_t len = std::min<std::size_t>(h.gsoSize, payload - off);
    std::vector<std::byte> s(hdrs + len);
    std::memcpy(s.data(), p.data(), hdrs);
    std::memcpy(s.data() + hdrs, p.data() + hdrs + off, len);
    if (v4) {
      put16(s, 2, static_cast<std::uint16_t>(s.size()));
      // IPv4 ids count up from the original and wrap at 16 bits: with id 100, the third segment
      // gets 102.
      put16(s, 4, static_cast<std::uint16_t>(id + i));
    } else {
      // IPv6's length field leaves out its own 40-byte header.
      put16(s, 4, static_cast<std::uint16_t>(s.size() - 40));
    }
    if (tcp) {
      // The sequence number advances by the payload offset: with seq 1000 the three segments above
      // get 1000, 2448 and 3896.
      put32(s, l4 + 4, seq + static_cast<std::uint32_t>(off));
      std::uint8_t f = flags;
      if (i + 1 < segs) f &= static_cast<std::uint8_t>(~(kTcpFin | 0x08));  // FIN, PSH
      if (i > 0) f &= static_cast<std::uint8_t>(~0x80);                     // CWR
      s[l4 + 13] = std::byte(f);
    } else {
      // The UDP length is this segment's 8-byte header plus its payload.
      put16(s, l4 + 4, static_cast<std::uint16_t>(s.size() - l4));
    }
    // Each segment's checksums are computed from scratch because its length and payload differ
    // from the super-packet's.
    fillChecksums(s, l4, info.flow.proto);
    out.push_back(std::move(s));
  }
  return true;
}

bool BuildTcpReset(std::span<const std::byte> p, const PacketInfo& info,
                   std::vector<std::byte>& out) {
  // Refuses non-TCP packets and segments that themselves carry RST.
  if (info.flow.proto != kProtoTCP || (info.tcpFlags & kTcpRst) != 0) return false;
  const std::size_t l4 = info.l4Offset;
  const std::size_t doff = (at(p, l4 + 12) >> 4) * 4u;
  // len is the segment's payload size; it counts toward the acknowledgment below.
  const std::size_t len = ipLength(p, info) - l4 - doff;
  const bool v4 = info.flow.src.ip.version == 4;
  const std::size_t ipLen = v4 ? 20 : 40;
  // A bare 20-byte TCP header behind a minimal IP header. The buffer is zero-filled, so fields not
  // set below stay 0.
  out.assign(ipLen + 20, std::byte{0});
  std::span<std::byte> r(out);
  const std::size_t n = info.flow.src.ip.Size();
  if (v4) {
    r[0] = std::byte{0x45};
    put16(r, 2, static_cast<std::uint16_t>(out.size()));
    // 0x40 at byte 6 sets IPv4's Don't Fragment bit. TTL (IPv4) and hop limit (IPv6) are both 64.
    r[6] = std::byte{0x40};
    r[8] = std::byte{64};
    r[9] = std::byte{kProtoTCP};
    // Addresses and ports are swapped, so the reset goes back to the segment's sender.
    std::memcpy(out.data() + 12, info.flow.dst.ip.b.data(), n);
    std::memcpy(out.data() + 16, info.flow.src.ip.b.data(), n);
  } else {
    r[0] = std::byte{0x60};
    put16(r, 4, 20);
    r[6] = std::byte{kProtoTCP};
    r[7] = std::byte{64};
    std::memcpy(out.data() + 8, info.flow.dst.ip.b.data(), n);
    std::memcpy(out.data() + 24, info.flow.src.ip.b.data(), n);
  }
  put16(r, ipLen, info.flow.dst.port);
  put16(r, ipLen + 2, info.flow.src.port);
  // Data offset of 5 words, i.e. 20 bytes with no options.
  r[ipLen + 12] = std::byte{0x50};
  // If the segment carried ACK, the reset takes its sequence number from that acknowledgment and
  // sends no ACK. Otherwise it keeps sequence 0 and acknowledges everything the segment occupied.
  if ((info.tcpFlags & kTcpAck) != 0) {
    put32(r, ipLen + 4, be32(p, l4 + 8));
    r[ipLen + 13] = std::byte{kTcpRst};
  } else {
    // SYN and FIN each take one sequence number: a SYN with seq 500 and no data gets ack 501.
    std::uint32_t ack = be32(p, l4 + 4) + static_cast<std::uint32_t>(len);
    if ((info.tcpFlags & kTcpSyn) != 0) ++ack;
    if ((info.tcpFlags & kTcpFin) != 0) ++ack;
    put32(r, ipLen + 8, ack);
    r[ipLen + 13] = std::byte{kTcpRst | kTcpAck};
  }
  fillChecksums(r, ipLen, kProtoTCP);
  return true;
}

void WriteUdpHeaders(std::span<std::byte> p, const AddrPort& src, const AddrPort& dst,
                     std::uint16_t ipId, bool partial) {
  const bool v4 = src.ip.version == 4;
  const std::size_t l4 = v4 ? 20 : 40;
  // The UDP length covers its 8-byte header and the payload, so the span must hold exactly this
  // datagram.
  const std::size_t udpLen = p.size() - l4;
  if (v4) {
    // 0x4500 means version 4, a 20-byte header and ToS 0. Flags and fragment offset are 0.
    put16(p, 0, 0x4500);
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    put16(p, 4, ipId);
    put16(p, 6, 0);
    p[8] = std::byte{64};
    p[9] = std::byte{kProtoUDP};
    put16(p, 10, 0);
    std::memcpy(p.data() + 12, src.ip.b.data(), 4);
    std::memcpy(p.data() + 16, dst.ip.b.data(), 4);
    put16(p, 10, InternetChecksum(p.first(20)));
  } else {
    // Version 6 with traffic class and flow label 0. The payload length equals the UDP length, as
    // no extension headers are written.
    put32(p, 0, 0x60000000);
    put16(p, 4, static_cast<std::uint16_t>(udpLen));
    p[6] = std::byte{kProtoUDP};
    p[7] = std::byte{64};
    std::memcpy(p.data() + 8, src.ip.b.data(), 16);
    std::memcpy(p.data() + 24, dst.ip.b.data(), 16);
  }
  put16(p, l4, src.port);
  put16(p, l4 + 2, dst.port);
  put16(p, l4 + 4, static_cast<std::uint16_t>(udpLen));
  if (!partial) {
    fillChecksums(p, l4, kProtoUDP);
    return;
  }
  const auto* raw = reinterpret_cast<const std::uint8_t*>(p.data());
  std::uint64_t pseudo = v4 ? sumWords(raw + 12, 8) : sumWords(raw + 8, 32);
  pseudo += kProtoUDP;
  pseudo += udpLen;
  // Stores the folded pseudo-header sum uncomplemented, so that completion can add the UDP header
  // and payload onto it.
  put16(p, l4 + 6, fold(pseudo));
}

// initial lets a pseudo-header sum be carried in. Data and initial are summed, folded and
// complemented together.
std::uint16_t InternetChecksum(std::span<const std::byte> data, std::uint32_t initial) {
  auto* d = reinterpret_cast<const std::uint8_t*>(data.data());
  return static_cast<std::uint16_t>(~fold(sumWords(d, data.size(), initial)));
}

bool ChecksumsValid(std::span<const std::byte> p) {
  PacketInfo info;
  if (!ParsePacket(p, info)) return false;
  auto* raw = reinterpret_cast<const std::uint8_t*>(p.data());
  std::uint32_t pseudo = 0;
  std::size_t l4len;
  if (info.flow.src.ip.version == 4) {
    // A correct header, summed with its checksum in place, gives 0xFFFF, whose complement is 0.
    if (InternetChecksum(p.first(info.l4Offset)) != 0) return false;
    pseudo = sumWords(raw + 12, 8);
    // The transport length comes from the IP header: the IPv4 total minus the header, or the IPv6
    // payload length as it stands.
    l4len = be16(p, 2) - info.l4Offset;
  } else {
    pseudo = sumWords(raw + 8, 32);
    l4len = be16(p, 4);
  }
  // A zero IPv4 UDP checksum means none was sent, and it counts as valid.
  if (info.flow.proto == kProtoUDP && info.flow.src.ip.version == 4 &&
      be16(p, info.l4Offset + 6) == 0)
    return true;
  pseudo += info.flow.proto;
  pseudo += static_cast<std::uint32_t>(l4len);
  // The transport bytes, stored checksum included, are summed onto the pseudo-header; the result
  // is 0 when the checksum is correct.
  return InternetChecksum(p.subspan(info.l4Offset, l4len), pseudo) == 0;
}

}  // namespace tun2socks
