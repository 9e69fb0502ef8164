// A value that many tasks read and one task replaces as a whole. Readers keep
// the value they took; a replacement never changes what they hold.
#pragma once

#include <memory>
#include <mutex>

namespace core {

// A mutex rather than std::atomic<std::shared_ptr>: libstdc++ implements that
// with a lock of its own anyway, and ThreadSanitizer cannot see through it.
template <typename T>
class Published {
 public:
  Published() : v_(std::make_shared<const T>()) {}
  explicit Published(T initial) : v_(std::make_shared<const T>(std::move(initial))) {}

  std::shared_ptr<const T> Load() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void Store(T value) { Store(std::make_shared<const T>(std::move(value))); }
  void Store(std::shared_ptr<const T> value) {
    {
      std::lock_guard lock(mu_);
      v_.swap(value);
    }
    // The old value, if this was its last holder, is freed outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> v_;
};

}  // namespace core

#include <atomic>
#include <deque>

namespace core {

// Like Published, for values read on hot paths and replaced a few times per
// run (lookup tables): reading is one atomic load, no reference count, no
// lock. Every value stored stays alive until the holder is destroyed, so a
// reference obtained from Get() never dangles.
template <typename T>
class Retained {
 public:
  Retained() { Store(T{}); }
  const T& Get() const { return *cur_.load(std::memory_order_acquire); }
  void Store(T value) {
    std::lock_guard lock(mu_);
    all_.push_back(std::make_unique<const T>(std::move(value)));
    cur_.store(all_.back().get(), std::memory_order_release);
  }

 private:
  std::mutex mu_;
  std::deque<std::unique_ptr<const T>> all_;
  std::atomic<const T*> cur_{nullptr};
};

}  // namespace core
