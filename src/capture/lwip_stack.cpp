/*
 * Runs the process's one lwIP instance. open adds a network interface with the stack's addresses,
 * a TCP listener and a UDP pcb on port 7, and a sweep timer. Deliver translates each incoming
 * packet to "virtual peer to stack" and feeds it to lwIP; output reverses the translation on what
 * lwIP sends and queues it on the device. onAccept and onUdp turn new connections and first
 * datagrams into connection objects whose handlers run on the executor. lwIP state and the table
 * are touched only under the core lock, and Close frees the single slot so that a later Open can
 * succeed.
 */
#include "capture/lwip_stack.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "capture/lwip_tcp_conn.h"
#include "capture/lwip_udp_flow.h"
#include "core/runtime.h"
#include "util/log.h"

namespace tun2socks {
namespace {

namespace asio = boost::asio;

// The one port lwIP listens on. Its own addresses and its virtual peers
// (lwip_nat_table.h) never leave the process: every packet is translated on
// its way in and out.
constexpr std::uint16_t kStackPort = 7;

// Set by Open and cleared at the end of Close, so only one stack is open at a time.
std::atomic<bool> gStackOpen{false};
// The open stack, for Count.
std::mutex gCurrentMu;
std::weak_ptr<LwipStack> gCurrent;

// Runs the handler of a new connection or flow, then closes it.
asio::awaitable<void> runHandler(HandlersPtr handlers, bool tcp, core::ConnPtr conn) {
  // The handler is picked by protocol. An empty one just lets the connection close at once.
  const auto& handler = tcp ? handlers->tcp : handlers->udp;
  if (handler) co_await handler(conn);
  conn->Close();
}

// A UDP datagram that lwIP would drop (bad checksum, bad length) must not
// leave a translation behind.
bool udpAcceptable(std::span<const std::byte> packet, const PacketInfo& info) {
  const std::size_t l4 = info.l4Offset;
  // The IPv4 total length includes its header, but the IPv6 payload length excludes the 40-byte
  // fixed header, hence the added 40. Example: an IPv6 payload length of 20 gives ipEnd 60, so
  // with l4 at 40 the UDP length must be 20.
  const std::size_t ipEnd =
      info.flow.src.ip.version == 4
          ? (std::to_integer<std::size_t>(packet[2]) << 8 | std::to_integer<std::size_t>(packet[3]))
          : 40 + (std::to_integer<std::size_t>(packet[4]) << 8 |
                  std::to_integer<std::size_t>(packet[5]));
  const std::size_t udpLen = std::to_integer<std::size_t>(packet[l4 + 4]) << 8 |
                             std::to_integer<std::size_t>(packet[l4 + 5]);
  // The UDP length must cover at least its 8-byte header and end exactly where the IP packet ends.
  return udpLen >= 8 && l4 + udpLen == ipEnd && ChecksumsValid(packet);
}

std::size_t listLength(tcp_pcb* pcb) {
  std::size_t n = 0;
  for (; pcb != nullptr; pcb = pcb->next) ++n;
  return n;
}

}  // namespace

std::pair<std::error_code, std::shared_ptr<LwipStack>> LwipStack::Open(
    std::shared_ptr<iobased::Endpoint> ep, const CaptureOptions& opts) {
  EnsureLwip();
  // exchange returns the previous value, so a second Open fails until Close stores false.
  if (gStackOpen.exchange(true))
    return {std::make_error_code(std::errc::device_or_resource_busy), nullptr};
  auto stack = std::make_shared<LwipStack>(std::move(ep), opts);
  // Close undoes whatever open had already added and clears the open flag.
  if (auto ec = stack->open()) {
    stack->Close();
    return {ec, nullptr};
  }
  std::lock_guard lock(gCurrentMu);
  gCurrent = stack;
  return {{}, stack};
}

LwipStack::LwipStack(std::shared_ptr<iobased::Endpoint> ep, const CaptureOptions& opts)
    : ep_(std::move(ep)), opts_(opts), table_(opts.maxInFlight) {}

LwipStack::~LwipStack() {
  if (!closedFlag_.load()) Close();
}

std::error_code LwipStack::open() {
  CoreLock core;
  ip4_addr_t addr, mask, gw;
  std::memcpy(&addr.addr, kStack4.b.data(), 4);
  // A host mask with a zero gateway: only the stack's own address is on the interface.
  IP4_ADDR(&mask, 255, 255, 255, 255);
  ip4_addr_set_zero(&gw);
  if (netif_add(&netif_, &addr, &mask, &gw, this, netifInit, ip_input) == nullptr) {
    return std::make_error_code(std::errc::no_such_device);
  }
  netifAdded_ = true;
  ip_addr_t a6 = ToLwip(kStack6);
  s8_t idx = -1;
  if (netif_add_ip6_address(&netif_, ip_2_ip6(&a6), &idx) != ERR_OK) {
    return std::make_error_code(std::errc::no_such_device);
  }
  // The address is made preferred at once, so lwIP uses it without waiting for address checks.
  netif_ip6_addr_set_state(&netif_, idx, IP6_ADDR_PREFERRED);
#if LWIP_IPV6_SEND_ROUTER_SOLICIT
  netif_.rs_count = 0;
#endif
  // As the default interface it carries every packet lwIP sends, including those to virtual peers.
  netif_set_default(&netif_);
  netif_set_link_up(&netif_);
  netif_set_up(&netif_);

  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return std::make_error_code(std::errc::not_enough_memory);
  // Allows binding port 7 while other pcbs on that port still exist.
  ip_set_option(pcb, SOF_REUSEADDR);
  if (err_t e = tcp_bind(pcb, IP_ANY_TYPE, kStackPort); e != ERR_OK) {
    tcp_abort(pcb);
    return LwipErrorCode(e);
  }
  err_t e = ERR_OK;
  // On failure the original pcb is still lwIP's to free, so it is aborted. On success lwIP
  // replaces it with the listening pcb.
  listener_ = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &e);
  if (listener_ == nullptr) {
    tcp_abort(pcb);
    return LwipErrorCode(e);
  }
  tcp_arg(listener_, this);
  tcp_accept(listener_, onAccept);

  udp_ = udp_new_ip_type(IPADDR_TYPE_ANY);
  if (udp_ == nullptr) return std::make_error_code(std::errc::not_enough_memory);
  if (err_t ue = udp_bind(udp_, IP_ANY_TYPE, kStackPort); ue != ERR_OK) return LwipErrorCode(ue);
  udp_recv(udp_, onUdp, this);

  // The interval is given to lwIP in milliseconds. onSweep re-arms the timer each time it fires.
  sys_timeout(static_cast<u32_t>(opts_.sweepInterval.count()), onSweep, this);
  opened_ = true;
  return {};
}

void LwipStack::Close() {
  std::unordered_map<LwipNatTable::Entry*, std::weak_ptr<LwipUdpFlow>> udps;
  {
    CoreLock core;
    if (closed_) return;
    closed_ = true;
    closedFlag_.store(true);
    // The timeout is cancelled only if open got far enough to register it.
    if (opened_) sys_untimeout(onSweep, this);
    // Every connection of the process is this stack's: lwIP runs one stack.
    while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
    while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
    if (listener_ != nullptr) {
      tcp_arg(listener_, nullptr);
      tcp_accept(listener_, nullptr);
      tcp_close(listener_);
      listener_ = nullptr;
    }
    if (udp_ != nullptr) {
      udp_remove(udp_);
      udp_ = nullptr;
    }
    // Swapping empties udpFlows_ before the flows are told, so a flow that calls RemoveUdp erases
    // nothing from the map being walked.
    udps.swap(udpFlows_);
    for (auto& [t, weak] : udps) {
      if (auto c = weak.lock()) c->StackClosed();
    }
    // Once closed_ is set, ReleaseTcp and RemoveUdp return early, so entries held by connections
    // never touch the cleared table.
    table_.Clear();
    if (netifAdded_) {
      netif_remove(&netif_);
      netifAdded_ = false;
    }
  }
  // Stored after the core lock is released, so a new Open cannot start while this teardown holds
  // the lock.
  gStackOpen.store(false);
}

err_t LwipStack::netifInit(netif* n) {
  auto* self = static_cast<LwipStack*>(n->state);
  n->name[0] = 'v';
  n->name[1] = 'x';
  n->output = output4;
  n->output_ip6 = output6;
  // lwIP keeps the MTU as 16 bits, so larger values are capped at 0xffff.
  n->mtu = static_cast<u16_t>(std::min<std::uint32_t>(self->opts_.mtu, 0xffff));
#if LWIP_ND6_ALLOW_RA_UPDATES
  n->mtu6 = n->mtu;
#endif
  n->flags = 0;
  return ERR_OK;
}

err_t LwipStack::output4(netif* n, pbuf* p, const ip4_addr_t*) {
  return static_cast<LwipStack*>(n->state)->output(p);
}

err_t LwipStack::output6(netif* n, pbuf* p, const ip6_addr_t*) {
  return static_cast<LwipStack*>(n->state)->output(p);
}

err_t LwipStack::output(pbuf* p) {
  // Room for the device's header (all zero: the packet is complete).
  const std::size_t hdr = ep_->HeaderSize();
  // The vector is zero-filled, which leaves the device header all zero ahead of the packet.
  std::vector<std::byte> frame(hdr + p->tot_len);
  pbuf_copy_partial(p, frame.data() + hdr, p->tot_len, 0);
  std::span<std::byte> pkt(frame.data() + hdr, p->tot_len);
  PacketInfo info;
  // What the stack sends on its own (ICMP, neighbour discovery, fragments)
  // has no translation and stays inside.
  if (!ParsePacket(pkt, info)) return ERR_OK;
  // lwIP sends from its own address to the virtual peer, so the destination finds the entry.
  auto t = table_.Reverse(info.flow.proto, info.flow.dst);
  if (!t) return ERR_OK;
  const auto& orig = t->orig;
  // The source becomes the application's original destination and the destination the application
  // itself.
  RewritePacket(pkt, info, orig.dst, orig.src);
  // A true result from the device's queue is reported to lwIP as ERR_BUF.
  if (ep_->WriteFrameQueued(std::move(frame))) return ERR_BUF;
  return ERR_OK;
}

void LwipStack::Deliver(std::span<const std::byte> packet, const PacketInfo& info) {
  CoreLock core;
  if (closed_) return;
  EntryPtr t = table_.Forward(info.flow);
  if (info.flow.proto == kProtoTCP) {
    // Only a bare SYN, with no ACK and no RST, may open an entry.
    bool syn = (info.tcpFlags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;
    // A new entry is made when there is none or the old one is done. A retransmitted SYN of a
    // pending or active entry keeps its peer.
    if (syn && (!t || t->state == LwipNatTable::Entry::State::done)) {
      // A SYN beyond the limit is dropped; the application's retransmission
      // tries again.
      t = table_.Create(info.flow);
    }
    // Other segments of a flow without an entry are dropped.
    if (!t) return;
  } else if (!t) {
    if (!udpAcceptable(packet, info)) return;
    // Create has no limit for UDP, so t is set from here on.
    t = table_.Create(info.flow);
  }
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  // The stack's address of the packet's own IP family is the rewritten destination.
  AddrPort self{info.flow.src.ip.version == 4 ? kStack4 : kStack6, kStackPort};
  RewritePacket({static_cast<std::byte*>(p->payload), packet.size()}, info, t->peer, self);
  // On success lwIP owns the pbuf; on failure it is freed here.
  if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
}

err_t LwipStack::onAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* self = static_cast<LwipStack*>(arg);
  if (err != ERR_OK || pcb == nullptr) {
    util::WriteStrLog("[TCP]CreateEndpoint:",
                      LwipErrText(err != ERR_OK ? err : static_cast<err_t>(ERR_MEM)));
    return ERR_VAL;
  }
  // A closed stack aborts the new pcb. ERR_ABRT tells lwIP the pcb is already gone.
  if (self == nullptr || self->closed_) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  // The accepted pcb's remote end is the virtual peer that Deliver wrote as the source.
  EntryPtr t = self->table_.Reverse(kProtoTCP, {FromLwip(pcb->remote_ip), pcb->remote_port});
  if (!t) {
    util::WriteStrLog("[TCP]CreateEndpoint:", "no translation");
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  // An active entry is kept by Sweep and counted down by Release when the handler ends.
  t->state = LwipNatTable::Entry::State::active;
  auto conn = AttachLwipTcpConn(pcb, t, self->shared_from_this(), self->opts_.executor);
  // runHandler closes the connection after its handler returns.
  core::Spawn(self->opts_.executor, runHandler(self->opts_.handlers, true, conn));
  return ERR_OK;
}

void LwipStack::onUdp(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* self = static_cast<LwipStack*>(arg);
  // The sender is the virtual peer, as in the TCP case.
  EntryPtr t = self->table_.Reverse(kProtoUDP, {FromLwip(*addr), port});
  if (self->closed_ || !t) {
    if (!self->closed_) util::WriteStrLog("[UDP]CreateEndpoint:", "no translation");
    pbuf_free(p);
    return;
  }
  std::shared_ptr<LwipUdpFlow> conn;
  // Flows are keyed by entry pointer and held weakly, so an ended flow is not kept alive here.
  if (auto u = self->udpFlows_.find(t.get()); u != self->udpFlows_.end()) conn = u->second.lock();
  if (!conn) {
    // An entry whose flow has already ended drops further datagrams instead of starting a second
    // flow.
    if (t->udpStarted) {
      pbuf_free(p);
      return;
    }
    t->udpStarted = true;
    t->state = LwipNatTable::Entry::State::active;
    conn = std::make_shared<LwipUdpFlow>(t, self->shared_from_this(), self->opts_.executor);
    self->udpFlows_[t.get()] = conn;
    core::Spawn(self->opts_.executor, runHandler(self->opts_.handlers, false, conn));
  }
  // The pbuf is freed right after Push, so Push has to take what it needs from it.
  conn->Push(p);
  pbuf_free(p);
}

err_t LwipStack::SendUdp(const EntryPtr& t, std::span<const std::byte> data) {
  if (closed_ || udp_ == nullptr) return ERR_CLSD;
  // pbuf lengths are 16 bits.
  if (data.size() > 0xffff) return ERR_VAL;
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
  if (p == nullptr) return ERR_MEM;
  pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
  ip_addr_t to = ToLwip(t->peer.ip);
  // Sent from the stack's port to the virtual peer; output then translates it back to the
  // application.
  err_t e = udp_sendto(udp_, p, &to, t->peer.port);
  pbuf_free(p);
  return e;
}

void LwipStack::RemoveUdp(const EntryPtr& t) {
  udpFlows_.erase(t.get());
  // After Close the table has already been cleared.
  if (closed_) return;
  table_.Forget(t);
}

void LwipStack::ReleaseTcp(const EntryPtr& t) {
  if (closed_) return;
  table_.Release(t);
}

void LwipStack::onSweep(void* arg) {
  auto* self = static_cast<LwipStack*>(arg);
  self->sweep();
  // The timer is re-armed only while the stack is open.
  if (!self->closed_) {
    sys_timeout(static_cast<u32_t>(self->opts_.sweepInterval.count()), onSweep, self);
  }
}

// Drops the translations of TCP connections that lwIP no longer holds and
// whose handler has ended (or never started), and those of UDP flows whose
// first datagram lwIP dropped.
void LwipStack::sweep() {
  std::unordered_set<FlowKey, FlowKeyHash> live;
  // Collects the remote ends of every active and TIME_WAIT pcb, which are virtual peers. Only src
  // is set, and held looks up peers the same way.
  for (auto* list : {tcp_active_pcbs, tcp_tw_pcbs}) {
    for (tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) {
      FlowKey k;
      k.src = {FromLwip(pcb->remote_ip), pcb->remote_port};
      live.insert(k);
    }
  }
  auto held = [&live](const AddrPort& peer) {
    FlowKey k;
    k.src = peer;
    return live.count(k) != 0;
  };
  table_.Sweep(held);
}

void LwipStack::Count(CaptureCounts& c) {
  // Counting starts no lwIP: one never started has nothing to count.
  if (!LwipStarted()) return;
  // cur is taken under gCurrentMu and holds the stack alive while its table is read.
  std::shared_ptr<LwipStack> cur;
  {
    std::lock_guard lock(gCurrentMu);
    cur = gCurrent.lock();
  }
  CoreLock core;
  c.tcpActive = listLength(tcp_active_pcbs);
  c.tcpTimeWait = listLength(tcp_tw_pcbs);
  c.tcpBound = listLength(tcp_bound_pcbs);
  // These counters are added to what c already holds.
  for (tcp_pcb_listen* l = tcp_listen_pcbs.listen_pcbs; l != nullptr; l = l->next) ++c.tcpListen;
  for (udp_pcb* u = udp_pcbs; u != nullptr; u = u->next) ++c.udpPcbs;
  for (netif* n = netif_list; n != nullptr; n = n->next) ++c.netifs;
  // A closed stack's table has been cleared, so it is skipped.
  if (cur && !cur->closed_) {
    c.translations = cur->table_.Size();
    c.inFlight = cur->table_.InFlight();
  }
}

}  // namespace tun2socks
