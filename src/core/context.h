// Cancellation contexts: a task hands one to the work it starts, and cancels or
// times out all of it at once.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/times.h"

namespace core {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  class Registration;

  // Never cancelled, no deadline.
  static ContextPtr Background();
  // A child that the parent's cancellation also cancels.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child whose deadline is the earlier of the parent's and `deadline`.
  static ContextPtr WithDeadline(const ContextPtr& parent, Deadline deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, SteadyClock::duration d) {
    return WithDeadline(parent, SteadyClock::now() + d);
  }

  // Cancels this context and its children. Idempotent.
  void Cancel();
  // None, Errc::canceled, or Errc::deadline_exceeded once the deadline passed.
  std::error_code Err() const;
  Deadline GetDeadline() const { return deadline_; }

  // Runs fn once when the context is cancelled (at once if it already is).
  // The callback never runs after the returned registration is destroyed;
  // callbacks run under the context's lock, so they must be short and must not
  // touch this context. Deadlines do not trigger callbacks: waiters bound their
  // own waits by GetDeadline().
  [[nodiscard]] Registration OnCancel(std::function<void()> fn);

  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : ctx_(std::move(o.ctx_)), it_(o.it_) {}
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Context;
    Registration(ContextPtr ctx, std::list<std::function<void()>>::iterator it)
        : ctx_(std::move(ctx)), it_(it) {}
    ContextPtr ctx_;
    std::list<std::function<void()>>::iterator it_;
  };

  explicit Context(Deadline deadline) : deadline_(deadline) {}

 private:
  const Deadline deadline_;
  // Recursive: a child destroyed inside a cancel callback unregisters from
  // its parent while the parent's lock is held by the same thread.
  mutable std::recursive_mutex mu_;
  bool canceled_ = false;
  std::list<std::function<void()>> callbacks_;
  Registration parentReg_;
};

}  // namespace core
