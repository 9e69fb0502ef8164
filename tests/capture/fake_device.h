// A packet device for tests of what runs on top of it: reads hand out
// injected packets, writes are kept for the test to look at.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "capture/device.h"
#include "core/error.h"

namespace testdev {

using namespace std::chrono_literals;

// Reads hand out the scripted packets, then block until more come or the
// device is closed (or a read error is scripted).
class FakeDevice final : public vpn::PacketDevice {
 public:
  vpn::IoResult Read(std::span<std::byte> buf) override {
    int now = ++readers_;
    maxReaders_ = std::max(maxReaders_.load(), now);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_ || failReads_ || !in_.empty(); });
    --readers_;
    if (closed_) return {0, core::Errc::closed};
    if (in_.empty()) return {0, std::make_error_code(std::errc::io_error)};
    auto p = std::move(in_.front());
    in_.pop_front();
    std::size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.begin(), n, buf.begin());
    return {n, {}};
  }
  vpn::IoResult Write(std::span<const std::byte> packet) override {
    std::lock_guard lock(mu_);
    if (closed_) return {0, core::Errc::closed};
    out_.emplace_back(packet.begin(), packet.end());
    cv_.notify_all();
    return {packet.size(), {}};
  }
  std::error_code Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  void Inject(std::vector<std::byte> p) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }
  void FailReads() {
    std::lock_guard lock(mu_);
    failReads_ = true;
    cv_.notify_all();
  }
  // Waits until `n` packets were written.
  std::vector<std::vector<std::byte>> Written(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return out_.size() >= n; });
    return out_;
  }
  std::size_t WrittenNow() {
    std::lock_guard lock(mu_);
    return out_.size();
  }
  int MaxReaders() const { return maxReaders_; }
  std::size_t HeaderSize() const override { return hdrSize; }
  std::size_t hdrSize = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::byte>> in_;
  std::vector<std::vector<std::byte>> out_;
  bool closed_ = false;
  bool failReads_ = false;
  std::atomic<int> readers_{0};
  std::atomic<int> maxReaders_{0};
};

}  // namespace testdev
