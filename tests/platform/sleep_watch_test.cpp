/*
 * Checks that SleepWatch, started on the test bus, calls its callback once for each wake signal
 * and never for a signal of going to sleep, and that Start on a bus path that does not exist
 * returns a true error value. The bus test is skipped unless the bus variable is set, and waits
 * through a polling helper.
 */
#include "platform/sleep_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Run by sleep-watch-test.sh, which starts the bus and a stand-in for logind
// that signals what is written to VX_TEST_FIFO.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Polls up to 250 times, 20 ms apart (about five seconds), then checks once more so a change at
// the last moment still counts.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 250; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST(SleepWatch, WakeUpsAreHandedOnGoingToSleepIsNot) {
  if (env("VX_TEST_BUS").empty()) GTEST_SKIP() << "run by sleep-watch-test.sh";
  std::atomic<int> resumes{0};
  platform::SleepWatch watch;
  ASSERT_FALSE(watch.Start(env("VX_TEST_BUS"), [&] { ++resumes; }));
  std::ofstream fifo(env("VX_TEST_FIFO"));
  fifo << "sleep\nwake\n" << std::flush;
  EXPECT_TRUE(eventually([&] { return resumes.load() == 1; })) << resumes.load();
  fifo << "sleep\nsleep\nwake\n" << std::flush;
  EXPECT_TRUE(eventually([&] { return resumes.load() == 2; })) << resumes.load();
  // Waits a little longer so that a stray extra resume would show up: two sleeps before one wake
  // must still add only one.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(resumes.load(), 2);
  watch.Stop();
  watch.Stop();  // harmless twice
}

TEST(SleepWatch, NoBusIsAnError) {
  platform::SleepWatch watch;
  EXPECT_TRUE(watch.Start("unix:path=/nonexistent/vx-no-bus", [] {}));
}

}  // namespace
