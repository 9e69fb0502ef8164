#include "core/runtime.h"

namespace core {

Runtime::Runtime(unsigned threads, unsigned blockingThreads) : blocking_(blockingThreads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency()) + 1;
  guard_.emplace(io_.get_executor());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    // An exception leaving run() is a bug in a task; let it terminate.
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { Stop(); }

void Runtime::Stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.detach();
  }
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

Runtime& Runtime::Get() {
  // Never destroyed: tasks may still run while static destructors do.
  static Runtime* instance = new Runtime();
  return *instance;
}

}  // namespace core
