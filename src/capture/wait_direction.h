// The waiting side of one direction of a connection of the lwIP stack.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "core/channel.h"
#include "core/conn.h"

namespace tun2socks {

// One direction of a connection: its deadline, a timer that wakes the waiter
// when it passes, and the signal a waiter sleeps on. Changed under the
// owner's lock.
struct WaitDirection {
  explicit WaitDirection(const boost::asio::any_io_executor& ex) : timer(ex), sig(ex, 1) {}
  core::Deadline deadline = core::kNoDeadline;
  bool armed = false;
  core::Deadline armedAt{};
  boost::asio::steady_timer timer;
  core::Signal sig;

  void Notify() { sig.try_send(boost::system::error_code{}); }
  void Arm(std::weak_ptr<void> owner) {
    if (deadline == core::kNoDeadline) return;
    if (armed && armedAt <= deadline && !core::Expired(armedAt)) return;
    armed = true;
    armedAt = deadline;
    timer.expires_at(deadline);
    timer.async_wait([owner = std::move(owner), this](boost::system::error_code ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      if (auto o = owner.lock()) Notify();
    });
  }
  void Stop() {
    timer.cancel();
    Notify();
  }
  boost::asio::awaitable<void> Wait() {
    co_await sig.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
};

}  // namespace tun2socks
