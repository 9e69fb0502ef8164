#include "capture/packet.h"

#include <cstring>

namespace tun2socks {
namespace {

std::uint8_t at(std::span<const std::byte> p, std::size_t i) {
  return std::to_integer<std::uint8_t>(p[i]);
}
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
  for (; i + 1 < n; i += 2) acc += static_cast<std::uint32_t>(d[i] << 8 | d[i + 1]);
  if (i < n) acc += static_cast<std::uint32_t>(d[i] << 8);
  return acc;
}

std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

// Incremental update of a stored checksum for fields whose old and new
// 16-bit words are given (RFC 1624, eqn. 3: HC' = ~(~HC + ~m + m')).
struct ChecksumDelta {
  std::uint32_t acc = 0;
  void Replace(const std::uint8_t* oldBytes, const std::uint8_t* newBytes, std::size_t n) {
    for (std::size_t i = 0; i + 1 < n; i += 2) {
      acc += static_cast<std::uint16_t>(~(oldBytes[i] << 8 | oldBytes[i + 1]));
      acc += static_cast<std::uint32_t>(newBytes[i] << 8 | newBytes[i + 1]);
    }
  }
  void Replace16(std::uint16_t oldV, std::uint16_t newV) {
    acc += static_cast<std::uint16_t>(~oldV);
    acc += newV;
  }
  std::uint16_t Apply(std::uint16_t stored) const {
    return static_cast<std::uint16_t>(~fold(static_cast<std::uint16_t>(~stored) + acc));
  }
};

}  // namespace

boost::asio::ip::address IpAddr::ToAsio() const {
  if (version == 4) return boost::asio::ip::address_v4({b[0], b[1], b[2], b[3]});
  boost::asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), b.data(), 16);
  return boost::asio::ip::address_v6(bytes);
}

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
  mix(k.src.ip.b.data(), k.src.ip.Size());
  mix(k.dst.ip.b.data(), k.dst.ip.Size());
  std::uint16_t ports[2] = {k.src.port, k.dst.port};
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
    std::size_t ihl = (at(p, 0) & 0x0f) * 4u;
    std::size_t total = be16(p, 2);
    if (ihl < 20 || total < ihl || total > p.size()) return false;
    // Fragments carry no ports after the first; they are not translated.
    if ((be16(p, 6) & 0x3fff) != 0) return false;
    proto = at(p, 9);
    k.src.ip.version = k.dst.ip.version = 4;
    std::memcpy(k.src.ip.b.data(), p.data() + 12, 4);
    std::memcpy(k.dst.ip.b.data(), p.data() + 16, 4);
    l4 = ihl;
    p = p.first(total);
  } else if (version == 6) {
    if (p.size() < 40) return false;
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
  k.src.port = be16(p, l4);
  k.dst.port = be16(p, l4 + 2);
  out.flow = k;
  out.l4Offset = l4;
  return true;
}

void RewritePacket(std::span<std::byte> p, const PacketInfo& info, const AddrPort& src,
                   const AddrPort& dst) {
  const auto& old = info.flow;
  auto* raw = reinterpret_cast<std::uint8_t*>(p.data());
  const std::size_t n = old.src.ip.Size();
  const std::size_t srcOff = old.src.ip.version == 4 ? 12 : 8;
  const std::size_t dstOff = old.src.ip.version == 4 ? 16 : 24;

  ChecksumDelta addrs;
  addrs.Replace(old.src.ip.b.data(), src.ip.b.data(), n);
  addrs.Replace(old.dst.ip.b.data(), dst.ip.b.data(), n);
  std::memcpy(raw + srcOff, src.ip.b.data(), n);
  std::memcpy(raw + dstOff, dst.ip.b.data(), n);
  if (old.src.ip.version == 4) {
    std::uint16_t hc = be16(p, 10);
    put16(p, 10, addrs.Apply(hc));
  }

  const std::size_t l4 = info.l4Offset;
  ChecksumDelta l4d = addrs;
  l4d.Replace16(old.src.port, src.port);
  l4d.Replace16(old.dst.port, dst.port);
  put16(p, l4, src.port);
  put16(p, l4 + 2, dst.port);
  const std::size_t csOff = l4 + (old.proto == kProtoTCP ? 16 : 6);
  std::uint16_t cs = be16(p, csOff);
  if (old.proto == kProtoUDP && cs == 0) {
    // IPv4 UDP without a checksum stays without one.
    if (old.src.ip.version == 4) return;
  }
  std::uint16_t updated = l4d.Apply(cs);
  if (old.proto == kProtoUDP && updated == 0) updated = 0xffff;
  put16(p, csOff, updated);
}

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
    if (InternetChecksum(p.first(info.l4Offset)) != 0) return false;
    pseudo = sumWords(raw + 12, 8);
    l4len = be16(p, 2) - info.l4Offset;
  } else {
    pseudo = sumWords(raw + 8, 32);
    l4len = be16(p, 4);
  }
  if (info.flow.proto == kProtoUDP && info.flow.src.ip.version == 4 &&
      be16(p, info.l4Offset + 6) == 0)
    return true;
  pseudo += info.flow.proto;
  pseudo += static_cast<std::uint32_t>(l4len);
  return InternetChecksum(p.subspan(info.l4Offset, l4len), pseudo) == 0;
}

}  // namespace tun2socks
