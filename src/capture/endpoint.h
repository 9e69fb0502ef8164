// The link endpoint: joins a packet device to the user-space TCP/IP stack.
// Packets read from the device go to the stack; packets the stack sends are
// queued and written to the device.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/device.h"
#include "capture/packet.h"

namespace iobased {

inline constexpr std::uint16_t kProtocolIPv4 = 0x0800;
inline constexpr std::uint16_t kProtocolIPv6 = 0x86DD;
inline constexpr std::size_t kQueueSize = 8192;
// The largest packet a read can return: a GSO super-packet of the kernel
// (64 KiB) behind its header.
inline constexpr std::size_t kMaxFrame = 65536 + 256;

// One packet as read from the device: the device's header (if any) and the
// IP packet behind it. The bytes stay valid until the dispatcher returns and
// may be changed in place (and written back with Endpoint::WriteFrame).
struct Frame {
  std::span<std::byte> bytes;  // header and packet
  std::size_t hdrLen = 0;
  tun2socks::VnetHdr hdr;  // all zero without a header
  std::span<std::byte> Packet() const { return bytes.subspan(hdrLen); }
};

// The stack side of the endpoint.
class NetworkDispatcher {
 public:
  virtual ~NetworkDispatcher() = default;
  // One inbound packet, on the dispatch task; the stack processes it before
  // returning and keeps no reference to the bytes.
  virtual void DeliverNetworkPacket(std::uint16_t protocol, Frame& frame) = 0;
};

// The dispatch and outbound tasks are threads of their own: the device's Read
// blocks, and the runtime's threads must never block.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Refused (errc::invalid_argument) when the device is absent, the MTU 0 or
  // the offset negative.
  static std::pair<std::error_code, std::shared_ptr<Endpoint>> New(
      vpn::PacketDevicePtr rw, std::uint32_t mtu, int offset, std::size_t queueSize = kQueueSize);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Stores the dispatcher and starts the two tasks; a second call does
  // nothing. The dispatcher must outlive the tasks (see Wait).
  void Attach(NetworkDispatcher* dispatcher);
  bool IsAttached() const;
  std::uint32_t MTU() const { return mtu; }

  // Queues one whole packet for the device without waiting; when the queue is
  // full the packet is dropped and errc::no_buffer_space returned. A device
  // with a header gets an all-zero one in front (nothing to offload).
  std::error_code WritePacket(std::vector<std::byte> packet);
  // Queues a packet that already has room for the device's header in front
  // (HeaderSize() zero bytes, or a header of its own).
  std::error_code WriteFrameQueued(std::vector<std::byte> frame);
  // Writes one frame (header and packet) to the device now, on the calling
  // thread; for the dispatch task, which writes back what it rewrote.
  std::error_code WriteFrame(std::span<const std::byte> frame);
  std::size_t HeaderSize() const { return hdrSize_; }
  int InterfaceIndex() const { return rw->InterfaceIndex(); }
  // Packets waiting in the outbound queue.
  std::size_t Queued() const;
  // Waits until the outbound task has written every queued packet, at most
  // `limit`; false when packets were still waiting.
  bool Drain(std::chrono::milliseconds limit);

  // Waits until both tasks have ended: the dispatch task ends at the device's
  // first read error (closing the device causes one) and then ends the
  // outbound task. Returns at once when never attached.
  void Wait();

  Endpoint(vpn::PacketDevicePtr rw, std::uint32_t mtu, int offset, std::size_t queueSize);

 private:
  void dispatchLoop();
  void outboundLoop();
  void cancel();

  const vpn::PacketDevicePtr rw;
  const std::uint32_t mtu;
  const int offset;
  const std::size_t queueSize_;
  const std::size_t hdrSize_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::byte>> queue_;
  bool canceled_ = false;
  std::atomic<bool> canceledFlag_{false};
  std::size_t writing_ = 0;  // packets taken from the queue, not yet written
  NetworkDispatcher* dispatcher_ = nullptr;

  std::mutex threadsMu_;
  std::thread dispatchThread_;
  std::thread outboundThread_;
};

}  // namespace iobased
