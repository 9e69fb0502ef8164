// The address translation table of the lwIP stack.
//
// lwIP only accepts packets for its own address and ports. The first packet
// of a flow (a TCP SYN, any UDP datagram) therefore gets a virtual peer of
// its own, and every packet of the flow is rewritten from "application ->
// destination" to "virtual peer -> the stack's address and port"; packets the
// stack sends back are found by their virtual peer and rewritten the other
// way. The virtual peers come from the prefixes of nat_table.h, numbered in
// turn.
//
// Not thread-safe: the owner locks (lwIP's core lock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "capture/nat_table.h"
#include "capture/packet.h"

namespace tun2socks {

class LwipNatTable {
 public:
  struct Entry {
    enum class State : std::uint8_t { pending, active, done };
    FlowKey orig;  // application -> destination
    AddrPort peer;
    State state = State::pending;
    bool udpStarted = false;
    // A UDP entry whose first datagram lwIP never delivered (it dropped it)
    // is found by two sweeps in a row and dropped.
    bool sweptOnce = false;
  };
  // Connections keep their entry: it outlives its removal from the table.
  using EntryPtr = std::shared_ptr<Entry>;

  // At most `maxInFlight` TCP entries pending or active at once.
  explicit LwipNatTable(std::size_t maxInFlight) : maxInFlight_(maxInFlight) {}

  // The entry of an application's flow, or null.
  EntryPtr Forward(const FlowKey& flow) const;
  // A new entry with a virtual peer no other entry of the protocol holds; it
  // replaces the flow's previous one. Null for TCP at the in-flight limit.
  EntryPtr Create(const FlowKey& flow);
  // The entry of a virtual peer, or null.
  EntryPtr Reverse(std::uint8_t proto, const AddrPort& peer) const;
  // A TCP connection's handler has ended: its entry no longer counts in
  // flight, and a new SYN on the flow makes a new entry.
  void Release(const EntryPtr& e);
  // A UDP flow has ended.
  void Forget(const EntryPtr& e);
  // Drops TCP entries that are not active and whose virtual peer lwIP no
  // longer holds (`tcpLive`), and UDP entries never started by two sweeps in
  // a row. Returns how many were dropped.
  std::size_t Sweep(const std::function<bool(const AddrPort& peer)>& tcpLive);
  void Clear();

  std::size_t Size() const { return byPeer_.size(); }
  std::size_t InFlight() const { return inFlight_; }

 private:
  const std::size_t maxInFlight_;
  std::unordered_map<FlowKey, EntryPtr, FlowKeyHash> byFlow_;
  // Keyed by protocol and virtual peer (as the source).
  std::unordered_map<FlowKey, EntryPtr, FlowKeyHash> byPeer_;
  std::size_t inFlight_ = 0;
  std::uint32_t nextPeer_ = 1;
};

}  // namespace tun2socks
