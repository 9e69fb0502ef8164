/*
 * Keeps two maps of shared entries, one keyed by the application's flow and one by protocol and
 * virtual peer, and counts the TCP entries in flight. Create takes the next free virtual peer and
 * raises the count. Release lowers it, and so does Sweep when it drops a pending entry. Sweep and
 * Forget remove entries from both maps, but they leave byFlow_ alone when it already points at a
 * newer entry of the same flow.
 */
#include "capture/lwip_nat_table.h"

namespace tun2socks {
namespace {

// Only proto and src are set, so a TCP peer and a UDP peer with the same address and port are
// different keys.
FlowKey peerKey(std::uint8_t proto, const AddrPort& peer) {
  FlowKey k;
  k.proto = proto;
  k.src = peer;
  return k;
}

}  // namespace

LwipNatTable::EntryPtr LwipNatTable::Forward(const FlowKey& flow) const {
  auto it = byFlow_.find(flow);
  return it == byFlow_.end() ? nullptr : it->second;
}

LwipNatTable::EntryPtr LwipNatTable::Reverse(std::uint8_t proto, const AddrPort& peer) const {
  auto it = byPeer_.find(peerKey(proto, peer));
  return it == byPeer_.end() ? nullptr : it->second;
}

LwipNatTable::EntryPtr LwipNatTable::Create(const FlowKey& flow) {
  const bool tcp = flow.proto == kProtoTCP;
  if (tcp && inFlight_ >= maxInFlight_) return nullptr;
  auto t = std::make_shared<Entry>();
  t->orig = flow;
  for (;;) {
    // Example: id 0x00030005 gives port 5 and a peer address ending in bytes 0 and 3. Ids whose
    // low 16 bits are zero are skipped, because port 0 is not used.
    std::uint32_t id = nextPeer_++;
    auto port = static_cast<std::uint16_t>(id & 0xffff);
    if (port == 0) continue;
    AddrPort peer;
    peer.port = port;
    if (flow.src.ip.version == 4) {
      peer.ip = kPeerBase4;
      peer.ip.b[2] = static_cast<std::uint8_t>(id >> 24);
      peer.ip.b[3] = static_cast<std::uint8_t>(id >> 16);
    } else {
      peer.ip = kPeerBase6;
      peer.ip.b[14] = static_cast<std::uint8_t>(id >> 24);
      peer.ip.b[15] = static_cast<std::uint8_t>(id >> 16);
    }
    // After the counter wraps, a peer still held by an entry of this protocol is skipped. This
    // keeps every virtual peer unique within its protocol.
    if (byPeer_.count(peerKey(flow.proto, peer)) != 0) continue;
    t->peer = peer;
    break;
  }
  // This replaces any earlier entry of the flow. The old entry can still be found by its peer
  // until it is swept or forgotten.
  byFlow_[flow] = t;
  byPeer_[peerKey(flow.proto, t->peer)] = t;
  if (tcp) ++inFlight_;
  return t;
}

void LwipNatTable::Release(const EntryPtr& e) {
  // Only an active entry is released. Repeated calls and pending or done entries leave the count
  // alone.
  if (e->state != Entry::State::active) return;
  e->state = Entry::State::done;
  --inFlight_;
}

void LwipNatTable::Forget(const EntryPtr& e) {
  byPeer_.erase(peerKey(e->orig.proto, e->peer));
  auto it = byFlow_.find(e->orig);
  if (it != byFlow_.end() && it->second == e) byFlow_.erase(it);
}

std::size_t LwipNatTable::Sweep(const std::function<bool(const AddrPort& peer)>& tcpLive) {
  std::size_t dropped = 0;
  for (auto it = byPeer_.begin(); it != byPeer_.end();) {
    const auto& t = it->second;
    if (t->orig.proto == kProtoUDP) {
      // A UDP entry that has not started survives its first sweep and is dropped by the next one.
      if (t->udpStarted || !t->sweptOnce) {
        t->sweptOnce = true;
        ++it;
        continue;
      }
    } else if (t->state == Entry::State::active || tcpLive(t->peer)) {
      ++it;
      continue;
    }
    // A pending TCP entry still counts in flight. A done one was already subtracted by Release.
    if (t->orig.proto == kProtoTCP && t->state == Entry::State::pending) --inFlight_;
    auto f = byFlow_.find(t->orig);
    if (f != byFlow_.end() && f->second == t) byFlow_.erase(f);
    it = byPeer_.erase(it);
    ++dropped;
  }
  return dropped;
}

void LwipNatTable::Clear() {
  byFlow_.clear();
  byPeer_.clear();
  inFlight_ = 0;
}

}  // namespace tun2socks
