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
