/*
 * Maps each application flow to a virtual peer held in a slot. The peer's address comes from the
 * slot number and its port from the slot's generation. Create takes a slot, Accept and Release
 * move it from syn to accepted to released, and Observe notes FINs and resets. Sweep and reclaim
 * put finished slots back on a free list. Forward looks entries up by flow in byFlow_, while
 * Reverse decodes the slot from the address and then demands an exact peer match. inFlight_ counts
 * the entries in syn or accepted.
 */
#include "capture/nat_table.h"

namespace tun2socks {
namespace {

constexpr std::uint16_t kFirstPort = 1024;
// 64512 ports, from 1024 to 65535.
constexpr std::uint32_t kPorts = 65536 - kFirstPort;

AddrPort peerOf(std::uint32_t slot, std::uint8_t version, std::uint16_t generation) {
  AddrPort p;
  // The host part starts at 1, so it is never 0. For example, slot 299 gives host 300, so b[2]=1
  // and b[3]=44, which is 198.19.1.44.
  const std::uint32_t host = slot + 1;
  if (version == 4) {
    p.ip = kPeerBase4;
    p.ip.b[2] = static_cast<std::uint8_t>(host >> 8);
    p.ip.b[3] = static_cast<std::uint8_t>(host);
  } else {
    p.ip = kPeerBase6;
    p.ip.b[12] = static_cast<std::uint8_t>(host >> 24);
    p.ip.b[13] = static_cast<std::uint8_t>(host >> 16);
    p.ip.b[14] = static_cast<std::uint8_t>(host >> 8);
    p.ip.b[15] = static_cast<std::uint8_t>(host);
  }
  // Generation 0 gives port 1024. Because generation is 16 bits, 65535 % 64512 = 1023 gives port
  // 2047, and the next increment wraps back to 0.
  p.port = static_cast<std::uint16_t>(kFirstPort + generation % kPorts);
  return p;
}

}  // namespace

NatTable::NatTable(std::size_t maxInFlight, NatTimes times, std::size_t capacity)
    : maxInFlight_(maxInFlight), times_(times), capacity_(std::min<std::size_t>(capacity, 65534)) {}

std::optional<std::uint32_t> NatTable::slotOf(const AddrPort& peer) {
  const auto& b = peer.ip.b;
  std::uint32_t host;
  if (peer.ip.version == 4) {
    if (b[0] != kPeerBase4.b[0] || b[1] != kPeerBase4.b[1]) return std::nullopt;
    host = std::uint32_t(b[2]) << 8 | b[3];
  } else {
    for (int i = 0; i < 12; ++i) {
      if (b[i] != kPeerBase6.b[i]) return std::nullopt;
    }
    host =
        std::uint32_t(b[12]) << 24 | std::uint32_t(b[13]) << 16 | std::uint32_t(b[14]) << 8 | b[15];
  }
  // Host 0 is never given out, and rejecting it keeps host - 1 from wrapping.
  if (host == 0) return std::nullopt;
  return host - 1;
}

NatTable::Entry* NatTable::Forward(const FlowKey& flow) {
  auto it = byFlow_.find(flow);
  // The pointer stays valid because slots_ only grows at its end.
  return it == byFlow_.end() ? nullptr : &slots_[it->second];
}

NatTable::Entry* NatTable::Create(const FlowKey& flow, Clock::time_point now) {
  if (auto it = byFlow_.find(flow); it != byFlow_.end()) {
    Entry& old = slots_[it->second];
    // A released entry is reclaimed at once so the flow can start afresh. Its slot joins the back
    // of free_, so an older free slot may be the one taken.
    if (old.state == State::released) {
      reclaim(it->second);
    } else if (old.state == State::accepted && old.Closed()) {
      // The application reused its port while the finished connection's
      // handler still runs: that entry stays reachable by its peer until
      // released, but the flow now belongs to the new one.
      byFlow_.erase(it);
    } else {
      // An entry still in syn, or accepted and not closed, makes a repeated SYN fail here.
      return nullptr;
    }
  }
  if (inFlight_ >= maxInFlight_) return nullptr;
  std::uint32_t slot;
  if (!free_.empty()) {
    slot = free_.front();
    free_.pop_front();
  } else if (slots_.size() < capacity_) {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    return nullptr;
  }
  Entry& e = slots_[slot];
  const std::uint16_t generation = e.generation;
  // Everything is reset except generation, which reclaim already advanced, so the new peer port
  // differs from the previous occupant's.
  e = Entry{};
  e.generation = generation;
  e.orig = flow;
  e.peer = peerOf(slot, flow.src.ip.version, generation);
  e.state = State::syn;
  e.created = e.lastSeen = now;
  byFlow_.emplace(flow, slot);
  ++inFlight_;
  return &e;
}

NatTable::Entry* NatTable::Reverse(const AddrPort& peer) {
  auto slot = slotOf(peer);
  if (!slot || *slot >= slots_.size()) return nullptr;
  Entry& e = slots_[*slot];
  // A packet to a reused slot under an old generation's port fails the exact match.
  if (e.state == State::free || !(e.peer == peer)) return nullptr;
  return &e;
}

std::optional<FlowKey> NatTable::Accept(const AddrPort& peer) {
  Entry* e = Reverse(peer);
  // Only a syn entry can be accepted, so a second Accept for the same peer returns nothing.
  if (e == nullptr || e->state != State::syn) return std::nullopt;
  e->state = State::accepted;
  return e->orig;
}

void NatTable::Release(const AddrPort& peer, Clock::time_point now) {
  Entry* e = Reverse(peer);
  // Only the move from accepted to released decrements inFlight_, so it is decremented once per
  // entry.
  if (e == nullptr || e->state != State::accepted) return;
  e->state = State::released;
  e->lastSeen = now;
  --inFlight_;
}

void NatTable::Observe(Entry& e, std::uint8_t tcpFlags, bool fromApp, Clock::time_point now) {
  e.lastSeen = now;
  const bool wasClosed = e.rst || (e.finApp && e.finKernel);
  if ((tcpFlags & kTcpRst) != 0) e.rst = true;
  if ((tcpFlags & kTcpFin) != 0) (fromApp ? e.finApp : e.finKernel) = true;
  // closedAt is set only by the packet that first completes the close; later FINs or resets leave
  // it unchanged.
  if (!wasClosed && (e.rst || (e.finApp && e.finKernel))) e.closedAt = now;
}

std::size_t NatTable::Sweep(Clock::time_point now) {
  std::size_t n = 0;
  for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
    Entry& e = slots_[slot];
    bool drop = false;
    switch (e.state) {
      case State::free:
      // Accepted entries are never dropped here: they wait for Release.
      case State::accepted: break;
      case State::syn:
        if (now - e.created >= times_.synTimeout) {
          // A syn entry was counted in flight, so timing it out gives that count back.
          --inFlight_;
          drop = true;
        }
        break;
      case State::released:
        // For example, a reset entry goes after resetLinger (2 s) and both FINs after timeWait (60
        // s). Otherwise, lastSeen older than idle (300 s) drops it.
        drop = (e.rst && now - e.closedAt >= times_.resetLinger) ||
               (e.finApp && e.finKernel && now - e.closedAt >= times_.timeWait) ||
               now - e.lastSeen >= times_.idle;
        break;
    }
    if (drop) {
      reclaim(slot);
      ++n;
    }
  }
  return n;
}

void NatTable::reclaim(std::uint32_t slot) {
  Entry& e = slots_[slot];
  if (e.state == State::free) return;
  // A newer connection on the same flow may own the mapping by now.
  if (auto it = byFlow_.find(e.orig); it != byFlow_.end() && it->second == slot) byFlow_.erase(it);
  e.state = State::free;
  // The next connection on this address uses another port: the kernel may
  // still keep the old one in TIME-WAIT.
  ++e.generation;
  free_.push_back(slot);
}

}  // namespace tun2socks
