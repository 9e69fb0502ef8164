// The application's side of a UDP flow of the lwIP stack: one datagram per
// Read and Write.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/lwip_conn.h"
#include "capture/lwip_core.h"
#include "capture/lwip_nat_table.h"
#include "capture/lwip_stack.h"
#include "core/conn.h"
#include "core/error.h"

namespace tun2socks {

// Push and StackClosed run under the core lock and then take mu_, while Write and Close release
// mu_ before taking the core lock, so the two locks are never taken in opposite orders.
class LwipUdpFlow final : public LwipConn<LwipUdpFlow> {
 public:
  LwipUdpFlow(LwipNatTable::EntryPtr t, std::shared_ptr<LwipStack> stack,
              const boost::asio::any_io_executor& ex)
      : LwipConn(std::move(t), std::move(stack), ex), maxQueue_(stack_->UdpQueue()) {}

  // Under the core lock.
  void Push(pbuf* p) {
    std::lock_guard lock(mu_);
    // A datagram that arrives after Close or while maxQueue_ datagrams are waiting is dropped.
    // With a maxQueue_ of 0, every datagram is dropped.
    if (closed_ || queue_.size() >= maxQueue_) return;
    std::vector<std::uint8_t> d(p->tot_len);
    // tot_len spans the whole pbuf chain, so a datagram split over several pbufs lands in one
    // contiguous vector.
    pbuf_copy_partial(p, d.data(), p->tot_len, 0);
    queue_.push_back(std::move(d));
    rd_.Notify();
  }

  // Under the core lock.
  void StackClosed() {
    std::lock_guard lock(mu_);
    stackClosed_ = true;
    rd_.Notify();
  }

  boost::asio::awaitable<core::IoResult> Read(boost::asio::mutable_buffer buf) override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // Once the stack has closed, datagrams already queued are still handed out; Read reports
        // closed only when the queue is empty.
        if (closed_ || (stackClosed_ && queue_.empty()))
          co_return core::IoResult{core::Errc::closed, 0};
        if (!queue_.empty()) {
          auto& d = queue_.front();
          // A buffer smaller than the datagram gets its first bytes and the rest is lost with the
          // pop. For example, a 1500-byte datagram read into 512 bytes returns 512.
          std::size_t n = std::min(buf.size(), d.size());
          std::memcpy(buf.data(), d.data(), n);
          queue_.pop_front();
          co_return core::IoResult{{}, n};
        }
        if (core::Expired(rd_.deadline)) co_return core::IoResult{core::Errc::timeout, 0};
        // Arming happens while mu_ is held, the lock that Push and StackClosed notify under.
        rd_.Arm(weak_from_this());
      }
      // After waking, the loop checks everything again: a queued datagram, a close or a passed
      // deadline.
      co_await rd_.Wait();
    }
  }

  boost::asio::awaitable<core::IoResult> Write(boost::asio::const_buffer buf) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return core::IoResult{core::Errc::closed, 0};
      if (core::Expired(wr_.deadline)) co_return core::IoResult{core::Errc::timeout, 0};
    }
    err_t e;
    {
      CoreLock core;
      e = stack_->SendUdp(t_, {static_cast<const std::byte*>(buf.data()), buf.size()});
    }
    // ERR_CLSD becomes the same closed error that Read reports; other lwIP errors go through
    // LwipErrorCode.
    if (e != ERR_OK)
      co_return core::IoResult{
          e == ERR_CLSD ? std::error_code(core::Errc::closed) : LwipErrorCode(e), 0};
    co_return core::IoResult{{}, buf.size()};
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      // A second Close returns here, so RemoveUdp runs only once.
      if (closed_) return;
      closed_ = true;
      queue_.clear();
    }
    {
      CoreLock core;
      stack_->RemoveUdp(t_);
    }
    stopWaits();
  }

  // Writes never wait: the deadline only fails them once passed.
  void SetWriteDeadline(core::Deadline t) override {
    std::lock_guard lock(mu_);
    wr_.deadline = t;
  }

 private:
  const std::size_t maxQueue_;

  // Under mu_.
  std::deque<std::vector<std::uint8_t>> queue_;
  bool closed_ = false;
  bool stackClosed_ = false;
};

}  // namespace tun2socks
