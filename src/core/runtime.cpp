#include "core/runtime.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace core {
namespace {

std::atomic<void (*)()> gThreadStart{nullptr};
thread_local Runtime* tCurrent = nullptr;

void runThreadStart() {
  if (auto hook = gThreadStart.load()) hook();
}

}  // namespace

Runtime::Runtime(unsigned threads, unsigned blockingThreads) : blocking_(blockingThreads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency()) + 1;
  guard_.emplace(io_.get_executor());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    // An exception leaving run() is a bug in a task; let it terminate.
    threads_.emplace_back([this] {
      tCurrent = this;
      runThreadStart();
      io_.run();
    });
  }
  if (gThreadStart.load() != nullptr && blockingThreads > 0) {
    // The pool's threads run the hook through one job each: every job waits
    // until all have started, so no thread takes two.
    struct Gate {
      std::mutex mu;
      std::condition_variable cv;
      unsigned started = 0;
    };
    auto gate = std::make_shared<Gate>();
    for (unsigned i = 0; i < blockingThreads; ++i) {
      asio::post(blocking_, [gate, blockingThreads] {
        runThreadStart();
        std::unique_lock lock(gate->mu);
        ++gate->started;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->started == blockingThreads; });
      });
    }
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->started == blockingThreads; });
  }
}

bool Runtime::OnIoThread() { return tCurrent != nullptr; }
Runtime* Runtime::Current() { return tCurrent; }
void Runtime::SetThreadStartHook(void (*hook)()) { gThreadStart.store(hook); }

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

namespace {
std::atomic<Runtime*> gProcessRuntime{nullptr};
}  // namespace

Runtime& Runtime::Get() {
  // Never destroyed: tasks may still run while static destructors do.
  static Runtime* instance = [] {
    auto* r = new Runtime();
    gProcessRuntime.store(r);
    return r;
  }();
  return *instance;
}

void Runtime::StopProcessRuntime() {
  if (auto* r = gProcessRuntime.load()) r->Stop();
}

}  // namespace core
