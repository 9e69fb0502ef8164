/*
 * Builds a capture on a link endpoint and routes each packet read from it. OpenCapture decides
 * which of the kernel TCP path, the UDP path and lwIP to open, and builds the dispatcher over
 * them. It then records the dispatcher as the current capture for Counts, and only after that
 * attaches it to the endpoint, so packets start flowing last. DeliverNetworkPacket parses each
 * packet once and gives it, with its PacketInfo, to the first path that takes its protocol. Close
 * shuts the paths down once, kernel path first.
 */
#include "capture/packet_dispatcher.h"

#include <mutex>
#include <vector>

#include "capture/kernel_tcp.h"
#include "capture/lwip_stack.h"
#include "capture/packet.h"
#include "capture/tun_udp.h"
#include "core/runtime.h"
#include "util/log.h"

namespace tun2socks {
namespace {

// The open dispatcher, for Counts.
std::mutex gCurrentMu;
// Held weakly, so it does not keep a closed capture alive; a later OpenCapture replaces it.
std::weak_ptr<PacketDispatcher> gCurrent;

// The kernel-terminated TCP path on the endpoint's interface, or null (lwIP
// then takes TCP as well).
std::shared_ptr<KernelTcp> openKernelPath(const std::shared_ptr<iobased::Endpoint>& ep,
                                          const CaptureOptions& opts) {
  KernelTcpOptions k;
  k.executor = opts.executor;
  k.handlers = opts.handlers;
  k.maxInFlight = opts.maxInFlight;
  k.times = opts.natTimes;
  k.sweepInterval = opts.sweepInterval;
  // A failure is logged rather than returned; the caller then opens lwIP to take TCP.
  auto [ec, kernel] = OpenKernelTcp(ep, ep->InterfaceIndex(), std::move(k));
  if (ec) {
    util::WriteStrLog("[TCP]kernel path:", ec.message());
    return nullptr;
  }
  return kernel;
}

}  // namespace

PacketDispatcher::PacketDispatcher(std::shared_ptr<LwipStack> lwip,
                                   std::shared_ptr<KernelTcp> kernel, std::shared_ptr<TunUdp> udp)
    : lwip_(std::move(lwip)), kernel_(std::move(kernel)), udp_(std::move(udp)) {}

PacketDispatcher::~PacketDispatcher() { Close(); }

void PacketDispatcher::Close() {
  // exchange makes Close run only once, even when the destructor calls it again.
  if (closed_.exchange(true)) return;
  // Before lwIP's core lock: it waits for the dispatch task to pass the
  // resets on.
  if (kernel_) kernel_->Close();
  if (udp_) udp_->Close();
  if (lwip_) lwip_->Close();
}

void PacketDispatcher::DeliverNetworkPacket(std::uint16_t, iobased::Frame& frame) {
  PacketInfo info;
  const auto packet = frame.Packet();
  // Packets that do not parse (other protocols, fragments, truncated packets) are dropped here.
  if (!ParsePacket(packet, info)) return;
  if (info.flow.proto == kProtoTCP && kernel_) {
    kernel_->Handle(frame, info);
    return;
  }
  if (info.flow.proto == kProtoUDP && udp_) {
    udp_->Handle(frame, info);
    return;
  }
  if (!lwip_) return;
  // Each segment is parsed anew because Deliver takes the PacketInfo of the bytes it is given, and
  // the lengths differ per segment.
  if (frame.hdr.IsGso() || frame.hdr.NeedsCsum()) {
    // lwIP takes whole, checksummed packets of at most its MTU.
    std::vector<std::vector<std::byte>> segments;
    if (!SegmentGso(packet, frame.hdr, segments)) return;
    for (const auto& seg : segments) {
      PacketInfo si;
      if (ParsePacket(seg, si)) lwip_->Deliver(seg, si);
    }
    return;
  }
  lwip_->Deliver(packet, info);
}

std::pair<std::error_code, std::shared_ptr<PacketDispatcher>> OpenCapture(
    std::shared_ptr<iobased::Endpoint> ep, CaptureOptions opts) {
  if (!ep) return {std::make_error_code(std::errc::invalid_argument), nullptr};
  // A missing executor falls back to the runtime's, and missing handlers to an empty set.
  if (!opts.executor) opts.executor = core::Runtime::Get().Executor();
  if (!opts.handlers) opts.handlers = std::make_shared<const Handlers>();
  std::shared_ptr<KernelTcp> kernel;
  if (opts.kernelTcp) kernel = openKernelPath(ep, opts);
  // lwIP only when TCP or UDP go through it.
  std::shared_ptr<LwipStack> lwip;
  // lwIP is opened when there is no kernel path (so it must take TCP) or when UDP is routed to it.
  if (!kernel || opts.lwipUdp) {
    auto [ec, opened] = LwipStack::Open(ep, opts);
    if (ec) {
      // If lwIP fails to open, the kernel path already opened is closed, so nothing is left
      // running.
      if (kernel) kernel->Close();
      return {ec, nullptr};
    }
    lwip = std::move(opened);
  }
  std::shared_ptr<TunUdp> udp;
  if (!opts.lwipUdp) {
    TunUdpOptions u;
    u.handlers = opts.handlers;
    u.executor = opts.executor;
    u.queue = opts.udpQueue;
    u.maxFlows = opts.udpFlows;
    udp = std::make_shared<TunUdp>(ep, std::move(u));
  }
  auto d = std::make_shared<PacketDispatcher>(std::move(lwip), std::move(kernel), std::move(udp));
  {
    std::lock_guard lock(gCurrentMu);
    gCurrent = d;
  }
  // Attached last, after gCurrent is set, so the dispatcher is complete before any packet reaches
  // it.
  ep->Attach(d.get());
  return {{}, d};
}

CaptureCounts Counts() {
  std::shared_ptr<PacketDispatcher> cur;
  {
    std::lock_guard lock(gCurrentMu);
    cur = gCurrent.lock();
  }
  KernelTcpCounts k;
  // With no open capture, the kernel and UDP counts stay zero; lwIP's objects are counted either
  // way.
  if (cur && cur->Kernel()) k = cur->Kernel()->Counts();
  CaptureCounts c;
  c.natEntries = k.entries;
  c.kernelConns = k.conns;
  if (cur && cur->Udp()) c.udpFlows = cur->Udp()->Flows();
  LwipStack::Count(c);
  // The kernel path's in-flight count is added on top of whatever LwipStack::Count has already put
  // there.
  c.inFlight += k.inFlight;
  return c;
}

}  // namespace tun2socks
