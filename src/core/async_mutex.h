// A mutex for coroutines: waiting for it suspends the task instead of
// blocking its thread. Waiters get it in arrival order.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

namespace core {

class AsyncMutex {
 public:
  // Holds the mutex until destroyed.
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->Unlock();
    }

   private:
    AsyncMutex* m_;
  };

  boost::asio::awaitable<Guard> Lock() {
    auto init = [this](auto handler) {
      std::unique_lock lock(mu_);
      if (!locked_) {
        locked_ = true;
        lock.unlock();
        auto ex = boost::asio::get_associated_executor(handler);
        boost::asio::post(ex, std::move(handler));
        return;
      }
      boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
      waiters_.push_back({std::move(ex), std::move(handler)});
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        init, boost::asio::use_awaitable);
    co_return Guard(this);
  }

  void Unlock() {
    std::unique_lock lock(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the next waiter.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    boost::asio::post(next.ex, [h = std::move(next.handler)]() mutable { std::move(h)(); });
  }

 private:
  std::mutex mu_;
  bool locked_ = false;
  struct Waiter {
    boost::asio::any_io_executor ex;
    boost::asio::any_completion_handler<void()> handler;
  };
  std::deque<Waiter> waiters_;
};

}  // namespace core
