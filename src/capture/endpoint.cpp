/*
 * Implements the link endpoint with two threads started by Attach. The dispatch thread reads
 * packets from the device, steps over the offset and device header, and hands IPv4 and IPv6
 * packets to the dispatcher by their version nibble. The outbound thread takes the whole queue at
 * once under the mutex and writes it to the device outside it. The first read error ends the
 * dispatch loop, which then cancels the outbound loop. Drain and Wait let callers wait for the
 * queue to empty and for both threads to end.
 */
#include "capture/endpoint.h"

#include <algorithm>

#include "core/runtime.h"

namespace iobased {

std::pair<std::error_code, std::shared_ptr<Endpoint>> Endpoint::New(vpn::PacketDevicePtr rw,
                                                                    std::uint32_t mtu, int offset,
                                                                    std::size_t queueSize) {
  if (!rw || mtu == 0 || offset < 0)
    return {std::make_error_code(std::errc::invalid_argument), nullptr};
  return {{}, std::make_shared<Endpoint>(std::move(rw), mtu, offset, queueSize)};
}

Endpoint::Endpoint(vpn::PacketDevicePtr rw, std::uint32_t mtu, int offset, std::size_t queueSize)
    : rw(std::move(rw)),
      mtu(mtu),
      offset(offset),
      queueSize_(queueSize),
      hdrSize_(this->rw ? this->rw->HeaderSize() : 0) {}

Endpoint::~Endpoint() {
  // The tasks hold the endpoint; the last of them may be the one ending here.
  for (auto* t : {&dispatchThread_, &outboundThread_}) {
    if (!t->joinable()) continue;
    // Joining its own thread would throw, so the thread ending here is detached instead.
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

void Endpoint::Attach(NetworkDispatcher* dispatcher) {
  // threadsMu_ keeps Wait from joining the threads while they are being assigned.
  std::lock_guard threads(threadsMu_);
  {
    std::lock_guard lock(mu_);
    if (dispatcher_ != nullptr) return;
    dispatcher_ = dispatcher;
  }
  // Each thread holds a shared pointer, so the endpoint lives until both loops end; this requires
  // shared ownership, as New provides.
  auto self = shared_from_this();
  outboundThread_ = core::StartThread([self] { self->outboundLoop(); });
  dispatchThread_ = core::StartThread([self] { self->dispatchLoop(); });
}

bool Endpoint::IsAttached() const {
  std::lock_guard lock(mu_);
  return dispatcher_ != nullptr;
}

std::error_code Endpoint::WritePacket(std::vector<std::byte> packet) {
  // Example: with a 10-byte header, a 60-byte packet becomes 70 bytes, the first 10 zero.
  if (hdrSize_ > 0) packet.insert(packet.begin(), hdrSize_, std::byte{0});
  return WriteFrameQueued(std::move(packet));
}

std::error_code Endpoint::WriteFrame(std::span<const std::byte> frame) {
  return rw->Write(frame).second;
}

std::error_code Endpoint::WriteFrameQueued(std::vector<std::byte> packet) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    // The limit counts packets, not bytes.
    if (queue_.size() >= queueSize_) return std::make_error_code(std::errc::no_buffer_space);
    // The outbound task only sleeps on an empty queue.
    wake = queue_.empty();
    queue_.push_back(std::move(packet));
  }
  if (wake) cv_.notify_all();
  return {};
}

std::size_t Endpoint::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool Endpoint::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The wait also stops on cancel or timeout, so the trailing check tells a drained queue from
  // either.
  return cv_.wait_for(lock, limit,
                      [this] { return canceled_ || (queue_.empty() && writing_ == 0); }) &&
         queue_.empty() && writing_ == 0;
}

void Endpoint::cancel() {
  {
    std::lock_guard lock(mu_);
    canceled_ = true;
    // The atomic copy lets the outbound loop see the cancel between writes without taking the
    // lock.
    canceledFlag_.store(true);
  }
  cv_.notify_all();
}

void Endpoint::dispatchLoop() {
  NetworkDispatcher* d;
  {
    std::lock_guard lock(mu_);
    d = dispatcher_;
  }
  // Example: offset 4 and a 10-byte header give skip 14, so a read of 14 bytes or fewer holds no
  // IP byte and is skipped.
  const std::size_t skip = static_cast<std::size_t>(offset) + hdrSize_;
  std::vector<std::byte> buf(skip + std::max<std::size_t>(mtu, kMaxFrame));
  for (;;) {
    auto [n, ec] = rw->Read(buf);
    if (ec) break;
    if (n <= skip) continue;
    Frame frame;
    frame.bytes = std::span(buf.data() + offset, n - static_cast<std::size_t>(offset));
    frame.hdrLen = hdrSize_;
    if (hdrSize_ > 0) tun2socks::VnetHdr::Parse(frame.bytes, frame.hdr);
    // The version nibble of the first IP byte picks the protocol; any other value is dropped.
    switch (std::to_integer<unsigned>(frame.bytes[hdrSize_]) >> 4) {
      case 4: d->DeliverNetworkPacket(kProtocolIPv4, frame); break;
      case 6: d->DeliverNetworkPacket(kProtocolIPv6, frame); break;
      default: break;
    }
  }
  cancel();
}

void Endpoint::outboundLoop() {
  std::deque<std::vector<std::byte>> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return canceled_ || !queue_.empty(); });
      if (canceled_) return;
      // Swapping takes all waiting packets at once, so producers wait only for the swap; writing_
      // keeps Drain waiting until they are written.
      batch.swap(queue_);
      writing_ = batch.size();
    }
    // Write errors (a full device queue among them) lose the packet; the
    // peers' retransmission makes up for it.
    for (auto& p : batch) {
      // On cancel the rest of the batch is lost and writing_ stays set; Drain still returns
      // because it also stops on cancel.
      if (canceledFlag_.load(std::memory_order_relaxed)) return;
      rw->Write(p);
    }
    batch.clear();
    {
      std::lock_guard lock(mu_);
      writing_ = 0;
    }
    // Wakes Drain, which waits for the queue and writing_ to reach zero.
    cv_.notify_all();
  }
}

void Endpoint::Wait() {
  std::lock_guard threads(threadsMu_);
  if (dispatchThread_.joinable()) dispatchThread_.join();
  if (outboundThread_.joinable()) outboundThread_.join();
}

}  // namespace iobased
