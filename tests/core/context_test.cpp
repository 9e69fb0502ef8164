/*
 * Checks that cancelling a context reaches its children and their callbacks exactly once, that
 * dropping a registration stops its callback, that releasing a child from inside a parent's cancel
 * does not hang, and that a child's deadline never outlasts its parent's.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/context.h"
#include "core/error.h"

namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  auto parent = core::Context::WithCancel(core::Context::Background());
  auto child = core::Context::WithCancel(parent);
  int calls = 0;
  auto reg = child->OnCancel([&] { ++calls; });
  EXPECT_FALSE(child->Err());
  parent->Cancel();
  // A second Cancel must be a no-op: the callback count below stays at one.
  parent->Cancel();
  EXPECT_EQ(child->Err(), core::Errc::canceled);
  EXPECT_EQ(calls, 1);
  // Registering on a cancelled context runs the callback at once.
  auto late = child->OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, ARemovedCallbackNeverRuns) {
  auto ctx = core::Context::WithCancel(core::Context::Background());
  bool ran = false;
  {
    auto reg = ctx->OnCancel([&] { ran = true; });
  }
  ctx->Cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, ChildDroppedDuringParentCancelDoesNotDeadlock) {
  auto parent = core::Context::WithCancel(core::Context::Background());
  auto child = core::Context::WithCancel(parent);
  auto reg = child->OnCancel([&child] { child.reset(); });
  // Assigning an empty registration removes the child's callback, so only the parent's callback
  // drops the child, and it does so while the parent is still cancelling.
  reg = {};
  auto reg2 = parent->OnCancel([&child] { child.reset(); });
  parent->Cancel();
  EXPECT_EQ(child, nullptr);
}

TEST(Context, DeadlineIsTheEarlierOfParentAndChild) {
  auto parent = core::Context::WithTimeout(core::Context::Background(), 30ms);
  // The 10s child is bounded by the 30ms parent, so both report the parent's deadline and the
  // child times out after the 50ms sleep.
  auto child = core::Context::WithTimeout(parent, 10s);
  EXPECT_EQ(child->GetDeadline(), parent->GetDeadline());
  EXPECT_FALSE(child->Err());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(child->Err(), core::Errc::deadline_exceeded);
  EXPECT_TRUE(core::IsTimeout(child->Err()));
}

}  // namespace
