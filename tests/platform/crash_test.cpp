// Crash reports from every kind of thread the client starts outside its
// runtime: a stack overflow there still ends in a report on standard error.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "core/runtime.h"
#include "platform/platform.h"

namespace {

TEST(CrashReport, StackOverflowOnEachKindOfThreadIsReported) {
  const char* fixture = std::getenv("VX_THREAD_CRASH_FIXTURE");
  ASSERT_NE(fixture, nullptr);
  for (const char* mode : {"thread", "dispatch", "outbound", "lwip", "lookup"}) {
    SCOPED_TRACE(mode);
    auto r = platform::RunCapturingStderr(fixture, {fixture, mode});
    EXPECT_FALSE(r.exited) << "status " << r.exitStatus;
    EXPECT_EQ(r.signal, 11);
    EXPECT_EQ(r.errorOutput.rfind("fatal error: signal 11", 0), 0u)
        << r.errorOutput.substr(0, 2000);
    EXPECT_NE(r.errorOutput.find("thread_crash_fixture.cpp:"), std::string::npos)
        << r.errorOutput.substr(0, 2000);
  }
}

// The start hook runs first on each thread a pool or StartThread starts, and
// once per thread.
std::mutex gMu;
std::multiset<std::thread::id> gStarted;
void recordStart() {
  std::lock_guard lock(gMu);
  gStarted.insert(std::this_thread::get_id());
}

TEST(ThreadStart, HookRunsFirstOnEveryThread) {
  core::Runtime::SetThreadStartHook(&recordStart);
  auto startedHere = [] {
    std::lock_guard lock(gMu);
    return gStarted.count(std::this_thread::get_id());
  };

  std::size_t seen = 0;
  core::StartThread([&] { seen = startedHere(); }).join();
  EXPECT_EQ(seen, 1u);
  {
    std::lock_guard lock(gMu);
    gStarted.clear();  // a later thread may get the ended one's id
  }

  constexpr unsigned kThreads = 3;
  boost::asio::thread_pool pool(kThreads);
  core::Runtime::RunThreadStartHookOn(pool, kThreads);
  std::atomic<int> bad{0};
  std::mutex mu;
  std::set<std::thread::id> ran;
  for (int i = 0; i < 60; ++i) {
    boost::asio::post(pool, [&] {
      if (startedHere() != 1) ++bad;
      std::lock_guard lock(mu);
      ran.insert(std::this_thread::get_id());
    });
  }
  pool.join();
  EXPECT_EQ(bad, 0);
  EXPECT_FALSE(ran.empty());
  std::lock_guard lock(gMu);
  EXPECT_EQ(gStarted.size(), kThreads);
  core::Runtime::SetThreadStartHook(nullptr);
}

}  // namespace
