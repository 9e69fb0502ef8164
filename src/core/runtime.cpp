#include "core/runtime.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace core {
namespace {

std::atomic<void (*)()> gThreadStart{nullptr};
thread_local Runtime* tCurrent = nullptr;
thread_local asio::io_context* tLoop = nullptr;

// Tells which runtime runs an io_context.
class Owner : public asio::execution_context::service {
 public:
  using key_type = Owner;
  static inline asio::execution_context::id id;
  explicit Owner(asio::execution_context& ctx) : service(ctx) {}
  Runtime* runtime = nullptr;
  asio::io_context* io = nullptr;

 private:
  void shutdown() override {}
};

void runThreadStart() {
  if (auto hook = gThreadStart.load()) hook();
}

}  // namespace

Runtime::Runtime(unsigned threads, unsigned blockingThreads) : blocking_(blockingThreads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  loops_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    auto loop = std::make_unique<Loop>();
    auto& owner = asio::use_service<Owner>(loop->io);
    owner.runtime = this;
    owner.io = &loop->io;
    loop->guard.emplace(loop->io.get_executor());
    loops_.push_back(std::move(loop));
  }
  for (auto& loop : loops_) {
    // An exception leaving run() is a bug in a task; let it terminate.
    loop->thread = std::thread([this, io = &loop->io] {
      tCurrent = this;
      tLoop = io;
      runThreadStart();
      io->run();
    });
  }
  RunThreadStartHookOn(blocking_, blockingThreads);
}

void Runtime::RunThreadStartHook() { runThreadStart(); }

void Runtime::RunThreadStartHookOn(asio::thread_pool& pool, unsigned threads) {
  if (gThreadStart.load() == nullptr || threads == 0) return;
  // One job per thread: every job waits until all have started, so no
  // thread takes two. Waiting for them here also keeps a pool stopped soon
  // after from leaving a job waiting for a thread that never comes.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    unsigned started = 0;
  };
  auto gate = std::make_shared<Gate>();
  for (unsigned i = 0; i < threads; ++i) {
    asio::post(pool, [gate, threads] {
      runThreadStart();
      std::unique_lock lock(gate->mu);
      ++gate->started;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->started == threads; });
    });
  }
  std::unique_lock lock(gate->mu);
  gate->cv.wait(lock, [&] { return gate->started == threads; });
}

asio::io_context& Runtime::Io() {
  if (tCurrent == this && tLoop != nullptr) return *tLoop;
  return NextIo();
}

asio::io_context& Runtime::NextIo() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io;
}

namespace {
// The loop record of the io_context that runs ex; null when no runtime does.
Owner* ownerOf(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::has_service<Owner>(ctx) ? &asio::use_service<Owner>(ctx) : nullptr;
}
}  // namespace

asio::any_io_executor Runtime::SpreadExecutor(const asio::any_io_executor& ex) {
  Owner* o = ownerOf(ex);
  if (o == nullptr || o->runtime->loops_.size() < 2) return ex;
  return o->runtime->NextIo().get_executor();
}

asio::any_io_executor Runtime::LoopExecutor(const asio::any_io_executor& ex) {
  Owner* o = ownerOf(ex);
  return o == nullptr ? ex : o->io->get_executor();
}

bool Runtime::OnIoThread() { return tCurrent != nullptr; }
Runtime* Runtime::Current() { return tCurrent; }
void Runtime::SetThreadStartHook(void (*hook)()) { gThreadStart.store(hook); }

Runtime::~Runtime() { Stop(); }

void Runtime::Stop() {
  for (auto& loop : loops_) {
    loop->guard.reset();
    loop->io.stop();
  }
  for (auto& loop : loops_) {
    auto& t = loop->thread;
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.detach();
  }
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
