/*
 * Implements cancellation contexts as a tree. Each child registers a callback with its parent that
 * cancels the child through a weak pointer, so cancellation flows down without the parent keeping
 * children alive. Cancel runs and clears the callback list under the lock. A Registration erases
 * its own entry when destroyed, unless Cancel has already cleared the list.
 */
#include "core/context.h"

#include "core/error.h"

namespace core {

ContextPtr Context::Background() {
  static const ContextPtr bg = std::make_shared<Context>(kNoDeadline);
  return bg;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  return WithDeadline(parent, kNoDeadline);
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Deadline deadline) {
  Deadline pd = parent->GetDeadline();
  // The earlier deadline wins: a parent at 5s with 10s requested gives 5s, and a parent with no
  // deadline keeps the requested one.
  if (pd != kNoDeadline && (deadline == kNoDeadline || pd < deadline)) deadline = pd;
  auto child = std::make_shared<Context>(deadline);
  std::weak_ptr<Context> weak = child;
  child->parentReg_ = parent->OnCancel([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  return child;
}

void Context::Cancel() {
  std::lock_guard lock(mu_);
  if (canceled_) return;
  canceled_ = true;
  for (auto& fn : callbacks_) {
    if (fn) fn();
  }
  callbacks_.clear();
}

std::error_code Context::Err() const {
  {
    std::lock_guard lock(mu_);
    if (canceled_) return Errc::canceled;
  }
  if (Expired(deadline_)) return Errc::deadline_exceeded;
  return {};
}

Context::Registration Context::OnCancel(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (canceled_) {
    // Already cancelled: fn runs at once under the lock and an empty registration comes back, so
    // its Reset erases nothing.
    fn();
    return {};
  }
  callbacks_.push_back(std::move(fn));
  return Registration(shared_from_this(), std::prev(callbacks_.end()));
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    ctx_ = std::move(o.ctx_);
    it_ = o.it_;
  }
  return *this;
}

void Context::Registration::Reset() {
  if (!ctx_) return;
  {
    std::lock_guard lock(ctx_->mu_);
    // After Cancel the list is cleared and the iterator is gone with it.
    if (!ctx_->canceled_) ctx_->callbacks_.erase(it_);
  }
  ctx_.reset();
}

}  // namespace core
