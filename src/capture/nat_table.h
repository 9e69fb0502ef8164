// The address translation table of the kernel-terminated TCP path.
//
// A new connection (an application's SYN to any destination) gets a virtual
// peer: an address of its own from the virtual-peer prefix and a port that
// changes each time that address is reused. Its packets are rewritten to
// "virtual peer -> listener" and handed to the kernel, whose own TCP accepts
// them; the listener's packets come back to the virtual peer and are
// rewritten to "destination -> application". The virtual peer's address is
// the slot number, so the reverse lookup is an array index.
//
// Not thread-safe: the owner locks. Time comes in as an argument.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "capture/packet.h"

namespace tun2socks {

// Addresses that never leave the machine: the stack's own address (the
// kernel listener's, or lwIP's inside the process) and the prefixes virtual
// peers are drawn from: 198.19.0.0/16 and fd76:7874:7475:0:1::/80. The
// stack's IPv4 address lies beyond the fake addresses of the DNS answers
// (198.18.0.0 to 198.18.253.231): as an address of the machine it would
// never reach the TUN device.
inline const IpAddr kStack4{4, {198, 18, 255, 254}};
inline const IpAddr kPeerBase4{4, {198, 19, 0, 0}};
inline constexpr int kPeerPrefix4 = 16;
inline const IpAddr kStack6{6, {0xfd, 0x76, 0x78, 0x74, 0x74, 0x75, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
inline const IpAddr kPeerBase6{6, {0xfd, 0x76, 0x78, 0x74, 0x74, 0x75, 0, 0, 0, 1}};
inline constexpr int kPeerPrefix6 = 80;

struct NatTimes {
  // A SYN whose connection the listener never accepted.
  std::chrono::milliseconds synTimeout{30'000};
  // After both FINs: late retransmissions still find their way (the
  // kernel's own TIME-WAIT lasts as long).
  std::chrono::milliseconds timeWait{60'000};
  // After a reset.
  std::chrono::milliseconds resetLinger{2'000};
  // A closed connection whose packets stopped before both FINs were seen.
  std::chrono::milliseconds idle{300'000};
};

class NatTable {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State : std::uint8_t { free, syn, accepted, released };

  struct Entry {
    FlowKey orig;  // application -> destination
    AddrPort peer;
    State state = State::free;
    std::uint16_t generation = 0;
    bool finApp = false;
    bool finKernel = false;
    bool rst = false;
    Clock::time_point created{};
    Clock::time_point lastSeen{};
    Clock::time_point closedAt{};  // both FINs or a reset
    // Both directions ended (or a reset): a new SYN on the same flow is a
    // new connection, whether or not its handler has let go of this one.
    bool Closed() const { return rst || (finApp && finKernel); }
  };

  // At most `capacity` entries (the virtual-peer prefixes hold 65,534) and
  // `maxInFlight` of them waiting for accept or being handled.
  NatTable(std::size_t maxInFlight, NatTimes times = {}, std::size_t capacity = 65534);

  // The entry of an application's flow, or nullptr. Entries stay where
  // they are until reclaimed.
  Entry* Forward(const FlowKey& flow);
  // A new entry for a flow starting with a SYN; an existing finished one is
  // replaced. nullptr when full or at the in-flight limit.
  Entry* Create(const FlowKey& flow, Clock::time_point now);
  // The entry of a virtual peer, or nullptr.
  Entry* Reverse(const AddrPort& peer);
  // The listener accepted the virtual peer's connection: the original flow,
  // or nothing when the entry is unknown or not waiting.
  std::optional<FlowKey> Accept(const AddrPort& peer);
  // The accepted connection's handler has ended.
  void Release(const AddrPort& peer, Clock::time_point now);
  // Notes a packet of the entry: from the application or from the kernel.
  void Observe(Entry& e, std::uint8_t tcpFlags, bool fromApp, Clock::time_point now);
  // Reclaims finished entries; returns how many.
  std::size_t Sweep(Clock::time_point now);

  std::size_t Size() const { return byFlow_.size(); }
  std::size_t InFlight() const { return inFlight_; }

 private:
  void reclaim(std::uint32_t slot);
  static std::optional<std::uint32_t> slotOf(const AddrPort& peer);

  const std::size_t maxInFlight_;
  const NatTimes times_;
  const std::size_t capacity_;
  std::deque<Entry> slots_;         // grows at the end only: entries never move
  std::deque<std::uint32_t> free_;  // reclaimed slots, oldest first
  std::unordered_map<FlowKey, std::uint32_t, FlowKeyHash> byFlow_;
  std::size_t inFlight_ = 0;
};

}  // namespace tun2socks
