#include "capture/tun_udp.h"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <vector>

#include "capture/datagram.h"
#include "capture/wait_direction.h"
#include "core/error.h"
#include "core/runtime.h"
#include "util/log.h"

namespace tun2socks {
namespace {

namespace asio = boost::asio;

std::uint16_t be16(std::span<const std::byte> p, std::size_t i) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[i]) << 8 |
                                    std::to_integer<unsigned>(p[i + 1]));
}

core::Endpoint toEndpoint(const AddrPort& a) { return {a.ip.ToAsio(), a.port}; }

}  // namespace

// The application's side of one flow: Read takes the datagrams it sent,
// Write sends it one. While forwarding, its datagrams go to the sink on the
// dispatch task instead of the queue.
class TunUdpFlow final : public core::Conn,
                         public DatagramForwarding,
                         public std::enable_shared_from_this<TunUdpFlow> {
 public:
  TunUdpFlow(const FlowKey& key, std::shared_ptr<TunUdp> path, const asio::any_io_executor& ex)
      : key_(key),
        path_(std::move(path)),
        maxQueue_(path_->Queue()),
        local_(toEndpoint(key.dst)),
        remote_(toEndpoint(key.src)),
        rd_(ex) {}

  // On the dispatch task.
  void Push(std::span<const std::byte> payload) {
    std::lock_guard lock(mu_);
    if (closed_ || pathClosed_) return;
    if (sink_) {
      lastIn_ = std::chrono::steady_clock::now();
      // In the flow's lock, so that nothing overtakes the datagrams that
      // were waiting when forwarding began.
      auto ec = sink_->SendNow(payload);
      if (ec && !OnlyDropped(ec)) {
        sinkError_ = ec;
        sink_.reset();
        rd_.Notify();
      }
      return;
    }
    if (queue_.size() >= maxQueue_) return;
    queue_.emplace_back(payload.begin(), payload.end());
    // The reader waits only on an empty queue.
    if (queue_.size() == 1) rd_.Notify();
  }

  void PathClosed() {
    std::lock_guard lock(mu_);
    pathClosed_ = true;
    sink_.reset();
    rd_.Notify();
  }

  asio::awaitable<core::IoResult> Read(asio::mutable_buffer buf) override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_ || (pathClosed_ && queue_.empty()))
          co_return core::IoResult{core::Errc::closed, 0};
        if (!queue_.empty()) {
          auto& d = queue_.front();
          const std::size_t n = std::min(buf.size(), d.size());
          std::copy_n(d.data(), n, static_cast<std::byte*>(buf.data()));
          queue_.pop_front();
          co_return core::IoResult{{}, n};
        }
        if (core::Expired(rd_.deadline)) co_return core::IoResult{core::Errc::timeout, 0};
        rd_.Arm(weak_from_this());
      }
      co_await rd_.Wait();
    }
  }

  asio::awaitable<core::IoResult> Write(asio::const_buffer buf) override {
    {
      std::lock_guard lock(mu_);
      if (closed_ || pathClosed_) co_return core::IoResult{core::Errc::closed, 0};
      if (core::Expired(wrDeadline_)) co_return core::IoResult{core::Errc::timeout, 0};
    }
    auto ec = path_->Send(key_, {static_cast<const std::byte*>(buf.data()), buf.size()});
    co_return core::IoResult{ec, ec ? 0 : buf.size()};
  }

  asio::awaitable<std::error_code> ForwardTo(std::shared_ptr<DatagramSink> sink,
                                             std::chrono::steady_clock::duration idle) override {
    {
      std::lock_guard lock(mu_);
      if (closed_ || pathClosed_) co_return core::Errc::closed;
      for (const auto& d : queue_) {
        if (auto ec = sink->SendNow(d); ec && !OnlyDropped(ec)) {
          queue_.clear();
          co_return ec;
        }
      }
      queue_.clear();
      sink_ = std::move(sink);
      sinkError_.clear();
      lastIn_ = std::chrono::steady_clock::now();
    }
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_ || pathClosed_) co_return core::Errc::closed;
        if (sinkError_) co_return sinkError_;
        const auto until = lastIn_ + idle;
        if (std::chrono::steady_clock::now() >= until) {
          sink_.reset();
          co_return core::Errc::timeout;
        }
        rd_.deadline = until;
        rd_.Arm(weak_from_this());
      }
      co_await rd_.Wait();
    }
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      queue_.clear();
      sink_.reset();
      rd_.Stop();
    }
    path_->Remove(key_, this);
  }

  core::Endpoint LocalAddr() const override { return local_; }
  core::Endpoint RemoteAddr() const override { return remote_; }
  void SetReadDeadline(core::Deadline t) override {
    std::lock_guard lock(mu_);
    rd_.deadline = t;
    rd_.Arm(weak_from_this());
  }
  // Writes never wait: the deadline only fails them once passed.
  void SetWriteDeadline(core::Deadline t) override {
    std::lock_guard lock(mu_);
    wrDeadline_ = t;
  }

 private:
  const FlowKey key_;
  const std::shared_ptr<TunUdp> path_;
  const std::size_t maxQueue_;
  const core::Endpoint local_;
  const core::Endpoint remote_;

  mutable std::mutex mu_;
  WaitDirection rd_;
  core::Deadline wrDeadline_ = core::kNoDeadline;
  std::deque<std::vector<std::byte>> queue_;
  std::shared_ptr<DatagramSink> sink_;
  std::error_code sinkError_;
  std::chrono::steady_clock::time_point lastIn_{};
  bool closed_ = false;
  bool pathClosed_ = false;
};

namespace {

asio::awaitable<void> runHandler(HandlersPtr handlers, core::ConnPtr flow) {
  if (handlers && handlers->udp) co_await handlers->udp(flow);
  flow->Close();
}

}  // namespace

TunUdp::TunUdp(std::shared_ptr<iobased::Endpoint> ep, TunUdpOptions opts)
    : ep_(std::move(ep)), opts_(std::move(opts)), table_(opts_.maxFlows) {}

void TunUdp::Handle(const iobased::Frame& frame, const PacketInfo& info) {
  const auto packet = frame.Packet();
  if (frame.hdr.IsGso()) {
    // A super-packet of a program that sends with UDP_SEGMENT: one datagram
    // per segment.
    std::vector<std::vector<std::byte>> segments;
    if (!SegmentGso(packet, frame.hdr, segments)) return;
    for (const auto& seg : segments) {
      PacketInfo si;
      if (ParsePacket(seg, si)) deliver(seg, si, true);
    }
    return;
  }
  // A checksum left for the device to complete was never computed: the
  // packet comes from this machine's own stack, which made it whole.
  deliver(packet, info, frame.hdr.NeedsCsum());
}

void TunUdp::deliver(std::span<const std::byte> packet, const PacketInfo& info,
                     bool checksumTrusted) {
  // What a stack would drop: a UDP length that disagrees with the IP
  // packet's, a wrong checksum.
  const std::size_t l4 = info.l4Offset;
  const std::size_t ipEnd = info.flow.src.ip.version == 4 ? be16(packet, 2) : 40u + be16(packet, 4);
  const std::size_t udpLen = be16(packet, l4 + 4);
  if (udpLen < 8 || l4 + udpLen != ipEnd) return;
  if (!checksumTrusted && !ChecksumsValid(packet.first(ipEnd))) return;
  const auto payload = packet.subspan(l4 + 8, udpLen - 8);

  std::shared_ptr<TunUdpFlow> flow;
  bool created = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    flow = table_.Find(info.flow);
    if (!flow) {
      if (table_.Full()) {
        // Once until a flow ends: every datagram of a new flow meets it.
        if (!fullLogged_) util::WriteStrLog("[UDP]CreateEndpoint:", "too many flows");
        fullLogged_ = true;
        return;
      }
      flow = std::make_shared<TunUdpFlow>(info.flow, shared_from_this(), opts_.executor);
      table_.Insert(info.flow, flow);
      created = true;
    }
  }
  flow->Push(payload);
  if (created) core::Spawn(opts_.executor, runHandler(opts_.handlers, flow));
}

std::error_code TunUdp::Send(const FlowKey& key, std::span<const std::byte> payload) {
  if (closedFlag_.load(std::memory_order_relaxed)) return core::Errc::closed;
  const std::size_t headers = UdpHeadersSize(key.src.ip.version);
  const std::size_t limit = key.src.ip.version == 4 ? 0xffff - headers : 0xffff - 8;
  if (payload.size() > limit) return std::make_error_code(std::errc::message_size);
  const std::size_t vnet = ep_->HeaderSize();
  // One frame per writing thread, reused: nothing is allocated per datagram.
  thread_local std::vector<std::byte> frame;
  frame.resize(vnet + headers + payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + static_cast<long>(vnet + headers));
  const std::span<std::byte> ip(frame.data() + vnet, headers + payload.size());
  if (vnet > 0) {
    // The device completes the checksum (or, delivering the datagram to a
    // local socket, need not compute it at all).
    VnetHdr h;
    h.flags = kVnetNeedsCsum;
    h.csumStart = static_cast<std::uint16_t>(headers - 8);
    h.csumOffset = 6;
    h.Write(frame);
  }
  WriteUdpHeaders(ip, key.dst, key.src, ipId_.fetch_add(1, std::memory_order_relaxed), vnet > 0);
  auto ec = ep_->WriteFrame(frame);
  // A device queue that is full loses the datagram, as a link would.
  if (ec && OnlyDropped(ec)) return {};
  return ec;
}

void TunUdp::Remove(const FlowKey& key, const TunUdpFlow* flow) {
  std::lock_guard lock(mu_);
  if (table_.Remove(key, flow)) fullLogged_ = false;
}

void TunUdp::Close() {
  std::vector<std::shared_ptr<TunUdpFlow>> flows;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closedFlag_.store(true);
    flows = table_.Clear();
  }
  for (auto& f : flows) f->PathClosed();
}

std::size_t TunUdp::Flows() const {
  std::lock_guard lock(mu_);
  return table_.Size();
}

}  // namespace tun2socks
