// The process runtime: one io_context per processor, each run by one thread,
// for all network tasks, and a separate pool for blocking work.
//
// A task and the sockets and timers it makes live on one loop, so the data
// path of a connection never hands work between threads. New connections are
// spread over the loops by their accept loops (SpreadExecutor); everything
// else a task starts goes to the loop it runs on.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace core {

namespace asio = boost::asio;

class Runtime {
 public:
  // One loop and thread per processor when threads == 0.
  explicit Runtime(unsigned threads = 0, unsigned blockingThreads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The loop of the calling thread when it is one of this runtime's; from
  // any other thread the next loop in turn.
  asio::io_context& Io();
  asio::any_io_executor Executor() { return Io().get_executor(); }
  // The next loop in turn, whatever thread asks.
  asio::io_context& NextIo();
  // A new strand on Io(): one per task or connection.
  asio::any_io_executor NewStrand() { return asio::make_strand(Io()); }
  asio::thread_pool& Blocking() { return blocking_; }
  unsigned Threads() const { return static_cast<unsigned>(loops_.size()); }

  // Stops the io_context and joins its threads. Called by the destructor.
  void Stop();

  // The process-wide runtime, started on first use.
  static Runtime& Get();
  // Stops the process-wide runtime if it was started. A program that ends
  // by returning from main calls it first: tasks still running on its
  // threads must not run while static objects are being destroyed.
  static void StopProcessRuntime();

  // The executor for a new connection's task: the next loop of the runtime
  // that runs ex, so that connections spread over the processors; ex itself
  // when no runtime runs it.
  static asio::any_io_executor SpreadExecutor(const asio::any_io_executor& ex);
  // The executor of the io_context that runs ex (ex without its strand).
  static asio::any_io_executor LoopExecutor(const asio::any_io_executor& ex);

  // True on an io thread of a runtime: waiting here stalls network tasks.
  static bool OnIoThread();
  // The runtime whose io thread this is, or null.
  static Runtime* Current();
  // Runs at the start of every thread of runtimes created afterwards (io and
  // blocking), before any work (for example to give it a signal stack), and
  // of every other thread that starts through the two calls below or
  // StartThread.
  static void SetThreadStartHook(void (*hook)());
  // Runs the hook on the calling thread: the first thing a thread that no
  // runtime started does (one a library starts and lets us enter first).
  static void RunThreadStartHook();
  // Runs the hook once on each of the pool's `threads` threads and returns
  // when all have run it (a moment: the threads wait for nothing else).
  static void RunThreadStartHookOn(asio::thread_pool& pool, unsigned threads);

 private:
  struct Loop {
    // Concurrency hint 1: one thread runs it, so finishing a handler never
    // wakes another thread to look for more work.
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> next_{0};
  asio::thread_pool blocking_;
};

// Starts a task on its own strand of the executor's context. An exception that
// escapes the task is a bug: it is rethrown on the runtime thread, which ends
// the process through the crash handler.
template <typename Executor, typename T>
void Spawn(const Executor& ex, asio::awaitable<T> task) {
  asio::co_spawn(asio::make_strand(ex), std::move(task), [](std::exception_ptr e, auto&&...) {
    if (e) std::rethrow_exception(e);
  });
}

// A thread of our own outside the runtimes: it starts as theirs do, with the
// thread start hook, then runs fn.
template <typename Fn>
std::thread StartThread(Fn fn) {
  return std::thread([fn = std::move(fn)]() mutable {
    Runtime::RunThreadStartHook();
    fn();
  });
}

template <typename T>
void Spawn(asio::awaitable<T> task) {
  Spawn(Runtime::Get().Executor(), std::move(task));
}

// Runs fn() on the blocking pool and resumes the calling coroutine with its
// result on the coroutine's own executor.
template <typename Fn>
auto RunBlocking(asio::thread_pool& pool, Fn fn) -> asio::awaitable<decltype(fn())> {
  using R = decltype(fn());
  auto ex = co_await asio::this_coro::executor;
  // Named, not a temporary: g++ 12 destroys lambda temporaries in a co_await
  // expression twice.
  auto init = [&pool, ex](auto handler, Fn f) {
    asio::post(pool, [h = std::move(handler), f = std::move(f), ex]() mutable {
      R r = f();
      asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { h(std::move(r)); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      std::move(init), asio::use_awaitable, std::move(fn));
}

template <typename Fn>
auto RunBlocking(Fn fn) -> asio::awaitable<decltype(fn())> {
  return RunBlocking(Runtime::Get().Blocking(), std::move(fn));
}

}  // namespace core
