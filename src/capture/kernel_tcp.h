// The kernel-terminated TCP path of TUN mode: every TCP packet read from the
// TUN device is rewritten in place (nat_table.h) and written back, so that
// the kernel's own TCP terminates the application's connection on a listener
// of ours on the TUN interface. Segments travel as the kernel made them: up
// to 64 KiB super-packets with their checksums left for completion, so that
// bulk data crosses the device in few, large packets.
//
// On accept the table gives the original destination; the accepted kernel
// socket goes to the TCP handler as a connection whose LocalAddr is that
// destination and RemoteAddr the application's address.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <system_error>

#include "capture/endpoint.h"
#include "capture/handlers.h"
#include "capture/nat_table.h"
#include "core/tcp_conn.h"

namespace tun2socks {

struct KernelTcpOptions {
  boost::asio::any_io_executor executor;
  // Its tcp handler gets every accepted connection.
  HandlersPtr handlers;
  std::size_t maxInFlight = 8000;
  NatTimes times;
  std::chrono::milliseconds sweepInterval{2000};
  // TCP keep-alive of accepted connections.
  std::chrono::seconds keepIdle{60};
  std::chrono::seconds keepInterval{60};
  int keepCount = 9;
};

struct KernelTcpCounts {
  std::size_t entries = 0;
  std::size_t inFlight = 0;
  std::size_t conns = 0;  // accepted connections not yet closed
};

// The connection a handler gets: the accepted kernel socket with the
// addresses the application used.
class KernelTcpConn final : public core::Conn {
 public:
  KernelTcpConn(std::shared_ptr<core::TcpConn> tcp, core::Endpoint local, core::Endpoint remote)
      : tcp_(std::move(tcp)), local_(std::move(local)), remote_(std::move(remote)) {}
  boost::asio::awaitable<core::IoResult> Read(boost::asio::mutable_buffer buf) override {
    return tcp_->Read(buf);
  }
  boost::asio::awaitable<core::IoResult> Write(boost::asio::const_buffer buf) override {
    return tcp_->Write(buf);
  }
  boost::asio::awaitable<std::error_code> WaitReadable() override { return tcp_->WaitReadable(); }
  void Close() override { tcp_->Close(); }
  void Reset() override { tcp_->Reset(); }
  core::Endpoint LocalAddr() const override { return local_; }
  core::Endpoint RemoteAddr() const override { return remote_; }
  void SetReadDeadline(core::Deadline t) override { tcp_->SetReadDeadline(t); }
  void SetWriteDeadline(core::Deadline t) override { tcp_->SetWriteDeadline(t); }
  void SetDeadline(core::Deadline t) override { tcp_->SetDeadline(t); }
  // The kernel socket underneath: the addresses differ, the bytes do not.
  std::shared_ptr<core::TcpConn> NativeSocket() override { return tcp_; }

 private:
  const std::shared_ptr<core::TcpConn> tcp_;
  const core::Endpoint local_;
  const core::Endpoint remote_;
};

class KernelTcp {
 public:
  virtual ~KernelTcp() = default;
  // On the dispatch task: one TCP packet (info from ParsePacket of
  // frame.Packet()), rewritten and written back, answered with a reset, or
  // dropped.
  virtual void Handle(iobased::Frame& frame, const PacketInfo& info) = 0;
  // Stops accepting and aborts every accepted connection (the applications
  // get resets, translated while the device still runs). Idempotent.
  virtual void Close() = 0;
  virtual KernelTcpCounts Counts() = 0;
};

// Gives the interface the listener's addresses and routes the virtual-peer
// prefixes into it, then listens. Works on plain packets too (then the
// kernel sends every segment whole, at most one MTU long).
std::pair<std::error_code, std::shared_ptr<KernelTcp>> OpenKernelTcp(
    std::shared_ptr<iobased::Endpoint> ep, int ifindex, KernelTcpOptions opts);

}  // namespace tun2socks
