// Helper programs run from a task: never through a shell, nothing of ours
// inherited, no thread held while they run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "platform/exec.h"

namespace asio = boost::asio;

namespace {

template <typename T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(core::Runtime::Get().NewStrand(), std::move(task), asio::use_future).get();
}

}  // namespace

TEST(ExecCmd, ArgumentsAreNeverParsedByAShell) {
  auto [out, ec] = run(platform::ExecCmd("printf", {"%s|", "a b", "$(id)", "; rm -rf x"}));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(out, "a b|$(id)|; rm -rf x|");
  auto [out2, ec2] = run(platform::ExecCmd("sh", {"-c", "echo err >&2; exit 3"}));
  EXPECT_EQ(out2, "err\n");
  EXPECT_TRUE(ec2);
  auto [out3, ec3] = run(platform::ExecCmd("no-such-program-here", {}));
  EXPECT_TRUE(ec3);
  auto [big, ec4] = run(platform::ExecCmd("head", {"-c", "1000000", "/dev/zero"}, 1000));
  EXPECT_FALSE(ec4);
  EXPECT_EQ(big.size(), 1000u);
}

// An opener returns at once and leaves the program it started running, with
// the output pipe: that program is not waited for, and it gets none of the
// client's descriptors.
TEST(ExecCmd, ProgramsLeftRunningHoldNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // without close-on-exec, as a leaked descriptor would be
  auto [out, ec] = run(platform::ExecCmd(
      "sh", {"-c", "sleep 30 & ls /proc/self/fd | sort -n | tr '\\n' ' '; echo started"}));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(out, "0 1 2 3 started\n");  // 3 is ls's own directory

  // Programs still running hold no thread of the blocking pool.
  std::vector<std::future<std::pair<std::string, std::error_code>>> running;
  for (int i = 0; i < 8; ++i) {
    running.push_back(asio::co_spawn(core::Runtime::Get().NewStrand(),
                                     platform::ExecCmd("sleep", {"3"}), asio::use_future));
  }
  auto quick = [] { return 7; };
  EXPECT_EQ(run(core::RunBlocking(std::move(quick))), 7);
  for (auto& r : running) {
    EXPECT_EQ(r.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  for (auto& r : running) EXPECT_FALSE(r.get().second);
}
