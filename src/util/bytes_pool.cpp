#include "util/bytes_pool.h"

namespace util {

bytesPool::Buffer bytesPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Buffer b = std::move(idle_.back());
      idle_.pop_back();
      return b;
    }
  }
  return Buffer(new std::byte[size_]);
}

void bytesPool::Put(Buffer b) {
  if (!b) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(b));
}

std::size_t bytesPool::Idle() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

bytesPool& RelayPool() {
  // Never destroyed: tasks may still use it while static destructors run.
  static auto* p = new bytesPool(65500);
  return *p;
}

bytesPool& TunnelPool() {
  // Never destroyed: tasks may still use it while static destructors run.
  static auto* p = new bytesPool(65600);
  return *p;
}

bytesPool& PacketPool() {
  // Never destroyed: tasks may still use it while static destructors run.
  static auto* p = new bytesPool(65535);
  return *p;
}

}  // namespace util
