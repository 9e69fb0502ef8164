// Pools of fixed-size byte buffers.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace util {

class bytesPool {
 public:
  using Buffer = std::unique_ptr<std::byte[]>;

  // Keeps at most maxIdle returned buffers; more are freed.
  explicit bytesPool(std::size_t size, std::size_t maxIdle = 256)
      : size_(size), maxIdle_(maxIdle) {}

  std::size_t Size() const { return size_; }
  // A buffer of Size() bytes, recycled when one is free. Not cleared.
  Buffer Get();
  void Put(Buffer b);
  // Returned buffers kept for reuse.
  std::size_t Idle();

  // A buffer that goes back to its pool when it leaves scope.
  class Lease {
   public:
    Lease(bytesPool& pool) : pool_(&pool), buf_(pool.Get()) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (buf_) pool_->Put(std::move(buf_));
    }
    std::byte* data() { return buf_.get(); }
    std::size_t size() const { return pool_->Size(); }
    std::span<std::byte> span() { return {buf_.get(), pool_->Size()}; }

   private:
    bytesPool* pool_;
    Buffer buf_;
  };
  Lease Borrow() { return Lease(*this); }

 private:
  const std::size_t size_;
  const std::size_t maxIdle_;
  std::mutex mu_;
  std::vector<Buffer> idle_;
};

inline std::shared_ptr<bytesPool> NewBytesPool(std::size_t size) {
  return std::make_shared<bytesPool>(size);
}

// The pools of the client.
bytesPool& RelayPool();   // 65,500 bytes: the relay loops
bytesPool& TunnelPool();  // 65,600 bytes: tunnel sessions
bytesPool& PacketPool();  // 65,535 bytes: the packet bridge

}  // namespace util
