// What the lwIP stack's TCP connections and UDP flows share: their
// translation and stack, the addresses the application used, and the waits
// of both directions under one lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>

#include "capture/lwip_core.h"
#include "capture/lwip_nat_table.h"
#include "capture/wait_direction.h"
#include "core/conn.h"

namespace tun2socks {

class LwipStack;

template <class Self>
class LwipConn : public core::Conn, public std::enable_shared_from_this<Self> {
 public:
  core::Endpoint LocalAddr() const override { return local_; }
  core::Endpoint RemoteAddr() const override { return remote_; }
  void SetReadDeadline(core::Deadline t) override {
    std::lock_guard lock(mu_);
    rd_.deadline = t;
    rd_.Arm(this->weak_from_this());
  }

 protected:
  LwipConn(LwipNatTable::EntryPtr t, std::shared_ptr<LwipStack> stack,
           const boost::asio::any_io_executor& ex)
      : t_(std::move(t)),
        stack_(std::move(stack)),
        local_(ToEndpoint(t_->orig.dst)),
        remote_(ToEndpoint(t_->orig.src)),
        rd_(ex),
        wr_(ex) {}

  // Once closed: wakes every waiter of both directions.
  void stopWaits() {
    std::lock_guard lock(mu_);
    rd_.Stop();
    wr_.Stop();
  }

  const LwipNatTable::EntryPtr t_;
  const std::shared_ptr<LwipStack> stack_;
  const core::Endpoint local_;
  const core::Endpoint remote_;

  mutable std::mutex mu_;
  WaitDirection rd_;
  WaitDirection wr_;
};

}  // namespace tun2socks
