// A value that many tasks read and one task replaces as a whole. Readers keep
// the value they took; a replacement never changes what they hold.
#pragma once

#include <atomic>
#include <memory>

namespace core {

template <typename T>
class Published {
 public:
  Published() : v_(std::make_shared<const T>()) {}
  explicit Published(T initial) : v_(std::make_shared<const T>(std::move(initial))) {}

  std::shared_ptr<const T> Load() const { return v_.load(std::memory_order_acquire); }
  void Store(T value) { v_.store(std::make_shared<const T>(std::move(value)), std::memory_order_release); }
  void Store(std::shared_ptr<const T> value) { v_.store(std::move(value), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const T>> v_;
};

}  // namespace core
