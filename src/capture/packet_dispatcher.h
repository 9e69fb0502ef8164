// TUN mode's packets to connections: every packet read from the link
// endpoint goes to the path that terminates its flow. TCP goes to the
// kernel's own TCP (kernel_tcp.h) where the device is a system interface and
// the kernel path is on, else to the lwIP stack (lwip_stack.h); UDP to the
// UDP path's flows (tun_udp.h), or to lwIP when asked; other protocols and
// fragments are dropped. Every path hands each accepted connection and new
// flow to the handlers (handlers.h).
//
// lwIP is opened only when TCP or UDP go through it: its thread wakes ten
// times a second for its own timers, so the usual TUN mode (the kernel path
// and the UDP path) runs none.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include "capture/endpoint.h"
#include "capture/handlers.h"
#include "capture/nat_table.h"

namespace tun2socks {

struct CaptureOptions {
  std::uint32_t mtu = 1500;
  // TCP connections being handled at once; SYNs beyond it are dropped.
  std::size_t maxInFlight = 8000;
  // Datagrams waiting per UDP flow; more are dropped.
  std::size_t udpQueue = 256;
  // UDP flows at once (UDP path only); datagrams of new flows beyond it are
  // dropped.
  std::size_t udpFlows = 16384;
  // UDP through the lwIP stack instead of the UDP path's flow table, for
  // comparison and for tests of lwIP's side.
  bool lwipUdp = false;
  // None: every connection and flow is closed at once.
  HandlersPtr handlers;
  // Where handlers run and connections wake their readers and writers.
  boost::asio::any_io_executor executor;
  // How often translations of finished connections are dropped.
  std::chrono::milliseconds sweepInterval{2000};
  // TCP terminated by the kernel's own TCP (kernel_tcp.h); lwIP takes it
  // when this is off or the device is no system interface.
  bool kernelTcp = true;
  NatTimes natTimes;
};

// Counts of the live objects of both paths, for diagnostics and leak checks.
struct CaptureCounts {
  std::size_t tcpActive = 0;    // TCP pcbs in any state but TIME-WAIT and LISTEN
  std::size_t tcpTimeWait = 0;  // TCP pcbs in TIME-WAIT
  std::size_t tcpListen = 0;
  std::size_t tcpBound = 0;
  std::size_t udpPcbs = 0;
  std::size_t translations = 0;  // entries of lwIP's translation table
  std::size_t inFlight = 0;      // TCP connections counted against maxInFlight
  std::size_t netifs = 0;
  std::size_t natEntries = 0;   // entries of the kernel path's table
  std::size_t kernelConns = 0;  // accepted kernel connections not yet closed
  std::size_t udpFlows = 0;     // flows of the UDP path
};

class KernelTcp;
class LwipStack;
class TunUdp;

class PacketDispatcher final : public iobased::NetworkDispatcher {
 public:
  // `lwip` null when neither TCP nor UDP go through it.
  PacketDispatcher(std::shared_ptr<LwipStack> lwip, std::shared_ptr<KernelTcp> kernel,
                   std::shared_ptr<TunUdp> udp);
  ~PacketDispatcher() override;

  // Aborts every TCP connection of both paths (the applications get
  // resets), closes every UDP flow and removes the listeners and lwIP's
  // network interface. Packets that still arrive are dropped. Idempotent.
  void Close();
  // On the endpoint's dispatch task.
  void DeliverNetworkPacket(std::uint16_t protocol, iobased::Frame& frame) override;

  const std::shared_ptr<KernelTcp>& Kernel() const { return kernel_; }
  const std::shared_ptr<TunUdp>& Udp() const { return udp_; }
  // Whether lwIP was opened for this capture.
  bool LwipOpen() const { return lwip_ != nullptr; }

 private:
  // Null when TCP and UDP have paths of their own.
  const std::shared_ptr<LwipStack> lwip_;
  // Null when TCP goes to lwIP as well.
  const std::shared_ptr<KernelTcp> kernel_;
  // Null when UDP goes to lwIP.
  const std::shared_ptr<TunUdp> udp_;
  std::atomic<bool> closed_{false};
};

// Opens, on the endpoint, the kernel path when asked (and the device allows
// it), the UDP path unless UDP goes to lwIP, and the lwIP stack when TCP or
// UDP go through it, and attaches the dispatcher to the endpoint (which
// starts the endpoint's tasks). lwIP is one per process: a second capture
// that needs it fails while the first holds it.
std::pair<std::error_code, std::shared_ptr<PacketDispatcher>> OpenCapture(
    std::shared_ptr<iobased::Endpoint> ep, CaptureOptions opts);

// Counts of the open capture, and of lwIP's objects of the whole process
// taken under its lock.
CaptureCounts Counts();

}  // namespace tun2socks
