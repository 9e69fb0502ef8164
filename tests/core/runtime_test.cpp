#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "core/runtime.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::execution_context* contextOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

// What a task started on one loop sees: the loop it runs on, the thread of
// a task it starts and of its own resumption after a wait.
struct Seen {
  asio::execution_context* own = nullptr;
  asio::execution_context* executorOnLoop = nullptr;
  std::thread::id thread, afterWait;
  std::shared_future<std::thread::id> child;
};

asio::awaitable<void> observe(core::Runtime& rt, std::promise<Seen>& out) {
  Seen s;
  auto ex = co_await asio::this_coro::executor;
  s.own = contextOf(core::Runtime::LoopExecutor(ex));
  s.thread = std::this_thread::get_id();
  s.executorOnLoop = contextOf(rt.Executor());
  asio::steady_timer t(ex, 5ms);
  co_await t.async_wait(asio::use_awaitable);
  s.afterWait = std::this_thread::get_id();
  // Waited for by the test, not here: the child runs on this very thread.
  auto child = std::make_shared<std::promise<std::thread::id>>();
  s.child = child->get_future().share();
  auto childTask = [](std::shared_ptr<std::promise<std::thread::id>> p) -> asio::awaitable<void> {
    p->set_value(std::this_thread::get_id());
    co_return;
  };
  core::Spawn(rt.Executor(), childTask(child));
  out.set_value(s);
}

TEST(Runtime, ATaskKeepsItsLoopAndNewConnectionsSpreadOverAll) {
  core::Runtime rt(2, 1);
  ASSERT_EQ(rt.Threads(), 2u);
  for (int round = 0; round < 4; ++round) {
    std::promise<Seen> seen;
    core::Spawn(rt.NextIo().get_executor(), observe(rt, seen));
    auto s = seen.get_future().get();
    EXPECT_EQ(s.executorOnLoop, s.own) << "round " << round;
    EXPECT_EQ(s.afterWait, s.thread);
    EXPECT_EQ(s.child.get(), s.thread);
  }
  // The accept loops' choice goes round every loop of the runtime that runs
  // the listener, strand or not.
  auto listener = asio::make_strand(rt.NextIo().get_executor());
  std::set<asio::execution_context*> spread;
  for (int i = 0; i < 4; ++i) spread.insert(contextOf(core::Runtime::SpreadExecutor(listener)));
  EXPECT_EQ(spread.size(), 2u);
  // An executor no runtime runs stays as it is.
  asio::io_context own;
  EXPECT_EQ(contextOf(core::Runtime::SpreadExecutor(own.get_executor())), &own);
  EXPECT_EQ(contextOf(core::Runtime::LoopExecutor(own.get_executor())), &own);
}

}  // namespace
