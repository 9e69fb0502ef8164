// The lwIP stack of TUN mode: TCP connections when the kernel path is off,
// and UDP flows when asked (CaptureOptions::lwipUdp; tun_udp.h takes them
// otherwise). Packets reach it translated (lwip_nat_table.h) to its
// one address and port; it hands each accepted connection (lwip_tcp_conn.h)
// and new flow (lwip_udp_flow.h) to its handler and translates what it sends
// back.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <system_error>
#include <unordered_map>

#include "capture/endpoint.h"
#include "capture/lwip_core.h"
#include "capture/lwip_nat_table.h"
#include "capture/packet_dispatcher.h"

namespace tun2socks {

class LwipUdpFlow;

class LwipStack final : public std::enable_shared_from_this<LwipStack> {
 public:
  using EntryPtr = LwipNatTable::EntryPtr;

  // Fails while another one is open: lwIP runs one stack per process.
  static std::pair<std::error_code, std::shared_ptr<LwipStack>> Open(
      std::shared_ptr<iobased::Endpoint> ep, const CaptureOptions& opts);

  LwipStack(std::shared_ptr<iobased::Endpoint> ep, const CaptureOptions& opts);
  // The last connection may let go of the stack inside an lwIP callback,
  // under the core lock: only an open stack takes the lock here.
  ~LwipStack();

  // Aborts every connection, closes every flow, removes the listeners and
  // the network interface. Idempotent.
  void Close();
  // One packet of a flow, whole and checksummed, at most one MTU long.
  void Deliver(std::span<const std::byte> packet, const PacketInfo& info);

  // Under the core lock.
  void ReleaseTcp(const EntryPtr& t);
  void RemoveUdp(const EntryPtr& t);
  err_t SendUdp(const EntryPtr& t, std::span<const std::byte> data);
  std::size_t UdpQueue() const { return opts_.udpQueue; }

  // lwIP's objects of the whole process, and the open stack's table.
  static void Count(CaptureCounts& c);

 private:
  std::error_code open();
  static err_t netifInit(netif* n);
  static err_t output4(netif* n, pbuf* p, const ip4_addr_t*);
  static err_t output6(netif* n, pbuf* p, const ip6_addr_t*);
  static err_t onAccept(void* arg, tcp_pcb* pcb, err_t err);
  static void onUdp(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port);
  static void onSweep(void* arg);

  err_t output(pbuf* p);
  void sweep();

  const std::shared_ptr<iobased::Endpoint> ep_;
  const CaptureOptions opts_;

  // All below under the core lock.
  netif netif_{};
  bool netifAdded_ = false;
  tcp_pcb* listener_ = nullptr;
  udp_pcb* udp_ = nullptr;
  bool opened_ = false;
  bool closed_ = false;
  LwipNatTable table_;
  std::unordered_map<LwipNatTable::Entry*, std::weak_ptr<LwipUdpFlow>> udpFlows_;
  std::atomic<bool> closedFlag_{false};
};

}  // namespace tun2socks
