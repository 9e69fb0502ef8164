// Packets as the TUN device hands them over: a virtio-net header and an IP
// packet, parsed, rewritten (fully and partially checksummed), cut into
// segments and answered with resets, and run through the translation table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "capture/nat_table.h"
#include "capture/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tun2socks;
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  VnetHdr h;
  if (!VnetHdr::Parse(in, h)) return 0;
  std::vector<std::byte> pkt(in.begin() + kVnetHdrSize, in.end());

  std::vector<std::vector<std::byte>> segments;
  if (SegmentGso(pkt, h, segments)) {
    if (segments.empty() || segments.size() > pkt.size()) std::abort();
    if (h.IsGso()) {
      // Super-packets are cut into fully checksummed segments.
      for (const auto& s : segments) {
        if (!ChecksumsValid(s)) std::abort();
      }
    } else if (!h.NeedsCsum() && ChecksumsValid(pkt) && !ChecksumsValid(segments.front())) {
      // Any other packet passes as it came (the kernel checked it or the
      // stack will), so a valid one stays valid.
      std::abort();
    }
  }

  PacketInfo info;
  if (!ParsePacket(pkt, info)) return 0;
  std::vector<std::byte> rst;
  if (BuildTcpReset(pkt, info, rst) && !ChecksumsValid(rst)) std::abort();

  static NatTable nat(64, NatTimes{}, 128);
  const auto now = NatTable::Clock::now();
  NatTable::Entry* e = nat.Forward(info.flow);
  if (e == nullptr) e = nat.Create(info.flow, now);
  if (e == nullptr) {
    nat.Sweep(now + std::chrono::hours(1));
    return 0;
  }
  nat.Observe(*e, info.tcpFlags, true, now);
  const AddrPort peer = e->peer;
  if (nat.Reverse(peer) != e) std::abort();
  AddrPort self{info.flow.src.ip.version == 4 ? kStack4 : kStack6, 4242};

  const bool wasValid = ChecksumsValid(pkt);
  auto copy = pkt;
  RewritePacket(copy, info, peer, self, PartialChecksumAtTransport(h, info));
  RewritePacket(pkt, info, peer, self);
  PacketInfo after;
  if (!ParsePacket(pkt, after) || !(after.flow.src == peer) || !(after.flow.dst == self))
    std::abort();
  if (wasValid && !ChecksumsValid(pkt)) std::abort();
  if ((data[0] & 1) != 0) {
    if (nat.Accept(peer)) nat.Release(peer, now);
  }
  return 0;
}
