#include "capture/kernel_tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "platform/tun.h"
#include "util/log.h"

namespace tun2socks {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int kBacklog = 4096;
// How long Close waits for the resets of aborted connections to cross the
// device.
constexpr std::chrono::milliseconds kAbortWait{300};

core::Endpoint toEndpoint(const AddrPort& a) { return {a.ip.ToAsio(), a.port}; }

struct PeerLess {
  bool operator()(const AddrPort& a, const AddrPort& b) const {
    if (a.ip.version != b.ip.version) return a.ip.version < b.ip.version;
    if (a.ip.b != b.ip.b) return a.ip.b < b.ip.b;
    return a.port < b.port;
  }
};

void setInt(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

class KernelTcpImpl final : public KernelTcp, public std::enable_shared_from_this<KernelTcpImpl> {
 public:
  KernelTcpImpl(std::shared_ptr<iobased::Endpoint> ep, KernelTcpOptions opts)
      : ep_(std::move(ep)),
        opts_(std::move(opts)),
        nat_(opts_.maxInFlight, opts_.times),
        acc4_(opts_.executor),
        acc6_(opts_.executor),
        sweepTimer_(opts_.executor) {}

  std::error_code Open(int ifindex);
  void Handle(iobased::Frame& frame, const PacketInfo& info) override;
  void Close() override;
  KernelTcpCounts Counts() override {
    std::lock_guard lock(mu_);
    return {nat_.Size(), nat_.InFlight(), conns_.size()};
  }

 private:
  std::error_code listen(tcp::acceptor& acc, const IpAddr& addr, AddrPort& out);
  asio::awaitable<void> acceptLoop(tcp::acceptor& acc);
  asio::awaitable<void> sweepLoop();
  asio::awaitable<void> runHandler(std::shared_ptr<KernelTcpConn> conn, AddrPort peer);
  void onAccepted(tcp::socket sock);
  void sendReset(const iobased::Frame& frame, const PacketInfo& info);

  const std::shared_ptr<iobased::Endpoint> ep_;
  const KernelTcpOptions opts_;

  std::mutex mu_;
  NatTable nat_;
  std::map<AddrPort, std::weak_ptr<core::TcpConn>, PeerLess> conns_;
  bool closed_ = false;

  // Set before the first packet is handled, constant after.
  AddrPort listen4_;
  AddrPort listen6_;
  tcp::acceptor acc4_;
  tcp::acceptor acc6_;
  asio::steady_timer sweepTimer_;
};

std::error_code KernelTcpImpl::listen(tcp::acceptor& acc, const IpAddr& addr, AddrPort& out) {
  boost::system::error_code ec;
  const tcp::endpoint at(addr.ToAsio(), 0);
  acc.open(at.protocol(), ec);
  if (ec) return ec;
  // Bound before the address is on the interface, and whatever it does.
  setInt(acc.native_handle(), IPPROTO_IP, IP_FREEBIND, 1);
  if (addr.version == 6) acc.set_option(asio::ip::v6_only(true), ec);
  acc.bind(at, ec);
  if (!ec) acc.listen(kBacklog, ec);
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
    return ec;
  }
  out.ip = addr;
  out.port = acc.local_endpoint(ec).port();
  return ec;
}

std::error_code KernelTcpImpl::Open(int ifindex) {
  if (ifindex <= 0) return std::make_error_code(std::errc::no_such_device);
  if (auto ec = platform::AddInterfaceAddress(ifindex, kStack4.ToAsio(), 32)) return ec;
  if (auto ec = platform::AddInterfaceRoute(ifindex, kPeerBase4.ToAsio(), kPeerPrefix4)) return ec;
  if (auto ec = listen(acc4_, kStack4, listen4_)) return ec;
  // IPv6 may be off on the interface: then only IPv4 connections are taken.
  if (!platform::AddInterfaceAddress(ifindex, kStack6.ToAsio(), 128) &&
      !platform::AddInterfaceRoute(ifindex, kPeerBase6.ToAsio(), kPeerPrefix6)) {
    listen(acc6_, kStack6, listen6_);
  }
  auto self = shared_from_this();
  core::Spawn(opts_.executor, [](std::shared_ptr<KernelTcpImpl> s) -> asio::awaitable<void> {
    co_await s->acceptLoop(s->acc4_);
  }(self));
  if (acc6_.is_open()) {
    core::Spawn(opts_.executor, [](std::shared_ptr<KernelTcpImpl> s) -> asio::awaitable<void> {
      co_await s->acceptLoop(s->acc6_);
    }(self));
  }
  core::Spawn(opts_.executor, [](std::shared_ptr<KernelTcpImpl> s) -> asio::awaitable<void> {
    co_await s->sweepLoop();
  }(self));
  return {};
}

asio::awaitable<void> KernelTcpImpl::acceptLoop(tcp::acceptor& acc) {
  for (;;) {
    // Each connection lives on the next loop, with the socket made there.
    auto [ec, sock] = co_await acc.async_accept(core::Runtime::SpreadExecutor(opts_.executor),
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) {
      bool closed;
      {
        std::lock_guard lock(mu_);
        closed = closed_;
      }
      if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        boost::system::error_code ignored;
        acc.close(ignored);
        co_return;
      }
      // Out of descriptors and the like: the kernel keeps the connection
      // queued; try again a little later.
      asio::steady_timer t(opts_.executor, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    onAccepted(std::move(sock));
  }
}

void KernelTcpImpl::onAccepted(tcp::socket sock) {
  boost::system::error_code ec;
  auto remote = sock.remote_endpoint(ec);
  if (ec) return;
  AddrPort peer{IpAddr::FromAsio(remote.address()), remote.port()};
  std::optional<FlowKey> orig;
  {
    std::lock_guard lock(mu_);
    if (!closed_) orig = nat_.Accept(peer);
  }
  if (!orig) {
    util::WriteStrLog("[TCP]CreateEndpoint:", "no translation");
    sock.close(ec);
    return;
  }
  const int fd = sock.native_handle();
  setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(opts_.keepIdle.count()));
  setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(opts_.keepInterval.count()));
  setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, opts_.keepCount);
  auto ex = sock.get_executor();
  auto tcpConn = core::TcpConn::Make(std::move(sock));
  auto conn =
      std::make_shared<KernelTcpConn>(tcpConn, toEndpoint(orig->dst), toEndpoint(orig->src));
  {
    std::lock_guard lock(mu_);
    conns_[peer] = tcpConn;
  }
  core::Spawn(ex, runHandler(std::move(conn), peer));
}

asio::awaitable<void> KernelTcpImpl::runHandler(std::shared_ptr<KernelTcpConn> conn,
                                                AddrPort peer) {
  auto self = shared_from_this();
  if (opts_.handlers->tcp) co_await opts_.handlers->tcp(conn);
  conn->Close();
  std::lock_guard lock(mu_);
  conns_.erase(peer);
  nat_.Release(peer, NatTable::Clock::now());
}

asio::awaitable<void> KernelTcpImpl::sweepLoop() {
  for (;;) {
    sweepTimer_.expires_after(opts_.sweepInterval);
    co_await sweepTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu_);
    if (closed_) co_return;
    nat_.Sweep(NatTable::Clock::now());
  }
}

void KernelTcpImpl::sendReset(const iobased::Frame& frame, const PacketInfo& info) {
  std::vector<std::byte> rst;
  if (!BuildTcpReset(frame.Packet(), info, rst)) return;
  if (frame.hdrLen > 0) rst.insert(rst.begin(), frame.hdrLen, std::byte{0});
  ep_->WriteFrame(rst);
}

void KernelTcpImpl::Handle(iobased::Frame& frame, const PacketInfo& info) {
  const auto now = NatTable::Clock::now();
  const AddrPort& listener = info.flow.src.ip.version == 4 ? listen4_ : listen6_;
  const std::uint8_t flags = info.tcpFlags;
  AddrPort src, dst;
  {
    std::unique_lock lock(mu_);
    if (listener.port != 0 && info.flow.src == listener) {
      // The listener's side, to a virtual peer.
      NatTable::Entry* e = nat_.Reverse(info.flow.dst);
      if (e == nullptr) {
        // A kernel socket whose entry is gone (it kept retransmitting long
        // after the application left): end it instead of letting it retry.
        lock.unlock();
        sendReset(frame, info);
        return;
      }
      nat_.Observe(*e, flags, false, now);
      src = e->orig.dst;
      dst = e->orig.src;
    } else {
      if (listener.port == 0) return;  // no IPv6 listener
      NatTable::Entry* e = nat_.Forward(info.flow);
      const bool syn = (flags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;
      if (e == nullptr || (syn && (e->state == NatTable::State::released ||
                                   (e->state == NatTable::State::accepted && e->Closed())))) {
        if (!syn) {
          // A connection we never saw begin (open before TUN mode started,
          // or long finished): the application learns at once.
          lock.unlock();
          sendReset(frame, info);
          return;
        }
        // Beyond the in-flight limit the SYN is dropped; the application's
        // retransmission tries again.
        if (closed_ || (e = nat_.Create(info.flow, now)) == nullptr) return;
      }
      nat_.Observe(*e, flags, true, now);
      src = e->peer;
      dst = listener;
    }
  }
  auto pkt = frame.Packet();
  if (frame.hdr.NeedsCsum() && !PartialChecksumAtTransport(frame.hdr, info)) {
    // A checksum elsewhere than the kernel puts it: complete it here and
    // send the packet as fully checksummed.
    if (frame.hdr.IsGso() || !CompleteChecksum(pkt, frame.hdr)) return;
    frame.hdr.flags &= static_cast<std::uint8_t>(~kVnetNeedsCsum);
    frame.hdr.Write(frame.bytes);
  }
  RewritePacket(pkt, info, src, dst, frame.hdr.NeedsCsum());
  ep_->WriteFrame(frame.bytes);
}

void KernelTcpImpl::Close() {
  std::vector<std::shared_ptr<core::TcpConn>> abort;
  std::vector<AddrPort> peers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [peer, weak] : conns_) {
      if (auto c = weak.lock()) {
        abort.push_back(std::move(c));
        peers.push_back(peer);
      }
    }
  }
  // Wakes the accept loops (which then close their acceptors on their own
  // strands) and resets connections still waiting to be accepted. The sweep
  // loop ends at its next tick.
  for (auto* acc : {&acc4_, &acc6_}) {
    if (acc->is_open()) ::shutdown(acc->native_handle(), SHUT_RDWR);
  }
  for (auto& c : abort) {
    c->SetLingerZero();
    c->Close();
  }
  // The resets go out through the device: wait until the dispatch task has
  // passed them on, so that the applications see them before it stops.
  const auto until = std::chrono::steady_clock::now() + kAbortWait;
  while (std::chrono::steady_clock::now() < until) {
    bool all = true;
    {
      std::lock_guard lock(mu_);
      for (const auto& p : peers) {
        NatTable::Entry* e = nat_.Reverse(p);
        if (e != nullptr && !e->rst) all = false;
      }
    }
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

std::pair<std::error_code, std::shared_ptr<KernelTcp>> OpenKernelTcp(
    std::shared_ptr<iobased::Endpoint> ep, int ifindex, KernelTcpOptions opts) {
  if (!ep) return {std::make_error_code(std::errc::invalid_argument), nullptr};
  if (!opts.executor) opts.executor = core::Runtime::Get().Executor();
  if (!opts.handlers) opts.handlers = std::make_shared<const Handlers>();
  auto k = std::make_shared<KernelTcpImpl>(std::move(ep), std::move(opts));
  if (auto ec = k->Open(ifindex)) {
    k->Close();
    return {ec, nullptr};
  }
  return {{}, k};
}

}  // namespace tun2socks
