/*
 * Tests the client's role helpers in process: where the data directory goes, when the watchdog
 * turns a worker's end into a crash log named by time, what crash reports from a helper program
 * (path in VX_CRASH_FIXTURE) look like, how its captured stderr is waited for and trimmed, and
 * that an alert raised from an io task leaves that thread free. Tests needing the helper run it
 * through platform::RunCapturingStderr or app::RunWatchdog and choose its behaviour by its first
 * argument or VX_FIXTURE_* variables. Each case works in its own TestDir, and crash logs are found
 * by their name pattern.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "app/roles.h"
#include "common/test_dir.h"
#include "core/runtime.h"
#include "platform/platform.h"
#include "util/json_file.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;

// Unlike the process test's version, dir must exist here, or directory_iterator throws.
std::vector<std::string> crashLogs(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (std::regex_match(name, std::regex(R"(\d{8}_\d{6}\.log)"))) out.push_back(e.path().string());
  }
  return out;
}

// Null when unset; tests that need the helper ASSERT on it first.
const char* fixture() { return std::getenv("VX_CRASH_FIXTURE"); }

// The last path component is replaced by clientdata and backslashes become forward slashes; an
// executable at the root gives "/clientdata".
TEST(DataDir, BesideTheExecutableWithForwardSlashes) {
  EXPECT_EQ(app::DataDirFor("/opt/voxtera/voxtera"), "/opt/voxtera/clientdata");
  EXPECT_EQ(app::DataDirFor("C:\\Program Files\\voxtera\\voxtera.exe"),
            "C:/Program Files/voxtera/clientdata");
  EXPECT_EQ(app::DataDirFor("/voxtera"), "/clientdata");
}

// A log is written only for an abnormal end, a non-zero status or a signal, whose error stream
// exceeds 20 bytes: 21 bytes writes one, exactly 20 does not, and exit 255 with nothing or exit 0
// with 500 bytes write nothing.
TEST(Watchdog, CrashLogOnlyForFailuresWithMoreThan20Bytes) {
  struct Case {
    const char* name;
    bool exited;
    int status;
    int signal;
    std::size_t bytes;
    bool log;
  } cases[] = {
      {"failure, 21 bytes", true, 2, 0, 21, true},
      {"failure, exactly 20 bytes", true, 2, 0, 20, false},
      {"duplicate instance, empty error stream", true, 255, 0, 0, false},
      {"normal end with a long error stream", true, 0, 0, 500, false},
      {"killed by a signal, long report", false, 0, 11, 4000, true},
  };
  // This fixed local time becomes the expected file name below, date digits then time digits.
  std::time_t when = util::MakeLocalTime(2024, 1, 31, 23, 59, 59);
  for (const auto& c : cases) {
    TestDir dir;
    platform::ChildResult r;
    r.exited = c.exited;
    r.exitStatus = c.status;
    r.signal = c.signal;
    r.errorOutput.assign(c.bytes, 'x');
    // A NUL first byte checks the file receives the bytes unchanged rather than as a C string.
    r.errorOutput[0] = '\0';  // byte for byte, binary included
    std::string path = app::RecordWorkerEnd(r, dir.path(), when);
    auto logs = crashLogs(dir.path());
    if (c.log) {
      EXPECT_EQ(path, dir.path() + "/20240131_235959.log") << c.name;
      ASSERT_EQ(logs.size(), 1u) << c.name;
      std::string text;
      // ReadFile gives a falsy value on success, hence ASSERT_FALSE.
      ASSERT_FALSE(util::ReadFile(logs[0], text));
      EXPECT_EQ(text, r.errorOutput) << c.name;
    } else {
      EXPECT_EQ(path, "") << c.name;
      EXPECT_TRUE(logs.empty()) << c.name;
    }
  }
}

// With no data directory nothing is written and the directory is not made, yet the path it would
// have used is still returned for the message to the user.
TEST(Watchdog, MissingDataDirectoryIsNotCreated) {
  TestDir dir;
  platform::ChildResult r;
  r.exited = true;
  r.exitStatus = 1;
  r.errorOutput.assign(100, 'x');
  std::string missing = dir.file("clientdata");
  std::string path = app::RecordWorkerEnd(r, missing, std::time(nullptr));
  EXPECT_FALSE(path.empty()) << "the user is still told the path";
  EXPECT_FALSE(fs::exists(missing));
}

// The variables are inherited by the helper: with 21 bytes one log appears, with 20 none, and
// either way RunWatchdog returns the helper's status 3.
TEST(Watchdog, StartsTheWorkerAndRecordsWhatItLeftOnStderr) {
  ASSERT_NE(fixture(), nullptr);
  TestDir dir;
  ::setenv("VX_FIXTURE_BYTES", "21", 1);
  ::setenv("VX_FIXTURE_STATUS", "3", 1);
  EXPECT_EQ(app::RunWatchdog(fixture(), dir.path()), 3);
  EXPECT_EQ(crashLogs(dir.path()).size(), 1u);

  TestDir quiet;
  ::setenv("VX_FIXTURE_BYTES", "20", 1);
  EXPECT_EQ(app::RunWatchdog(fixture(), quiet.path()), 3);
  EXPECT_TRUE(crashLogs(quiet.path()).empty());

  TestDir missing;
  // A program that cannot be started gives a non-zero result.
  EXPECT_NE(app::RunWatchdog(missing.file("no-such-program"), missing.path()), 0);
  ::unsetenv("VX_FIXTURE_BYTES");
  ::unsetenv("VX_FIXTURE_STATUS");
}

// Each mode must end by its signal with a report starting with its headline; an uncaught exception
// also ends by signal 6 but with its own headline, and after the loop its report must carry the
// exception's message.
TEST(CrashReport, SignalsAndUncaughtExceptionsLeaveASymbolisedStack) {
  ASSERT_NE(fixture(), nullptr);
  struct Case {
    const char* mode;
    const char* headline;
    int signal;
  } cases[] = {
      {"segv", "fatal error: signal 11", 11},
      {"abort", "fatal error: signal 6", 6},
      {"throw", "panic: uncaught exception", 6},
  };
  for (const auto& c : cases) {
    auto r = platform::RunCapturingStderr(fixture(), {fixture(), c.mode});
    EXPECT_FALSE(r.exited) << c.mode;
    EXPECT_EQ(r.signal, c.signal) << c.mode;
    EXPECT_EQ(r.errorOutput.rfind(c.headline, 0), 0u) << r.errorOutput;
    // Function names and source lines, not bare addresses.
    EXPECT_NE(r.errorOutput.find("main"), std::string::npos) << r.errorOutput;
    EXPECT_NE(r.errorOutput.find("crash_fixture.cpp:"), std::string::npos) << r.errorOutput;
    // Over 20 bytes, so the watchdog would keep such a report as a crash log.
    EXPECT_GT(r.errorOutput.size(), 20u);
  }
  auto r = platform::RunCapturingStderr(fixture(), {fixture(), "throw"});
  EXPECT_NE(r.errorOutput.find("worker state broken"), std::string::npos) << r.errorOutput;
}

// A token that is a valid mangled name is replaced by its demangled form; one not starting with
// _Z, or one that fails to demangle, stays as written.
TEST(Watchdog, ReportNamesAreDemangled) {
  TestDir dir;
  platform::ChildResult r;
  r.exited = false;
  r.signal = 11;
  r.errorOutput =
      "fatal error: signal 11\n  0x0000000000401136 _ZN3app4MainEiPPc\n      at x.cpp:1\n"
      "  0x0000000000401137 not_Z3fooi _Zbroken\n";
  std::string path = app::RecordWorkerEnd(r, dir.path(), std::time(nullptr));
  std::string text;
  ASSERT_FALSE(util::ReadFile(path, text));
  EXPECT_NE(text.find(" app::Main(int, char**)\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" not_Z3fooi _Zbroken\n"), std::string::npos) << text;
}

// The worker's end ends the wait, whatever its descendants do with the
// stream; and only the end of a long stream is kept.
TEST(Watchdog, WaitsForTheWorkerNotItsDescendantsAndKeepsTheTail) {
  ASSERT_NE(fixture(), nullptr);
  // Another thread runs the capture so a wait that never ends shows as a timeout failure instead
  // of hanging the test.
  auto pending = std::async(std::launch::async, [] {
    return platform::RunCapturingStderr(fixture(), {fixture(), "orphan"});
  });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "still reading what the worker's child holds open";
  auto r = pending.get();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 4);
  // Only the 30 bytes are expected, though a child of the helper still holds the stream open.
  EXPECT_EQ(r.errorOutput, std::string(30, 'e'));

  r = platform::RunCapturingStderr(fixture(), {fixture(), "flood"});
  EXPECT_EQ(r.exitStatus, 1);
  // Only the last 1 MiB (1u << 20 bytes) of the flood is kept, and it ends with the helper's final
  // line.
  EXPECT_EQ(r.errorOutput.size(), 1u << 20);
  EXPECT_EQ(r.errorOutput.substr(r.errorOutput.size() - 11), "\nlast line\n");
}

TEST(CrashReport, StackOverflowOnAnIoThreadIsReported) {
  ASSERT_NE(fixture(), nullptr);
  auto r = platform::RunCapturingStderr(fixture(), {fixture(), "io-overflow"});
  EXPECT_EQ(r.signal, 11);
  // Failure messages cut the report to 2000 characters.
  EXPECT_EQ(r.errorOutput.rfind("fatal error: signal 11", 0), 0u) << r.errorOutput.substr(0, 2000);
  EXPECT_NE(r.errorOutput.find("crash_fixture.cpp:"), std::string::npos)
      << r.errorOutput.substr(0, 2000);
}

// The C library aborts inside free() with the allocator's lock held: a
// handler that allocates would wait for ever.
TEST(CrashReport, CrashInsideTheAllocatorStillEndsWithAReport) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator reports the double free itself";
#else
  ASSERT_NE(fixture(), nullptr);
  auto r = platform::RunCapturingStderr(fixture(), {fixture(), "heap-corrupt"});
  // The message names the signal actually seen.
  EXPECT_EQ(r.signal, SIGABRT) << "ended by " << r.signal << ": " << r.errorOutput;
  EXPECT_NE(r.errorOutput.find("fatal error: signal 6"), std::string::npos) << r.errorOutput;
  EXPECT_NE(r.errorOutput.find("crash_fixture.cpp:"), std::string::npos) << r.errorOutput;
#endif
}

// A dialog that waits for the user, asked for from a task: the io thread
// goes on running other tasks meanwhile.
TEST(Alert, FromAnIoThreadDoesNotHoldTheThread) {
  // DISPLAY is set to a made-up value so alerts are treated as having a display and reach the
  // handler below; the old value is restored at the end.
  const char* display = std::getenv("DISPLAY");
  std::string saved = display ? display : "";
  ::setenv("DISPLAY", ":vx-test", 1);
  std::promise<void> seen;
  std::shared_future<void> userClosed = seen.get_future().share();
  std::atomic<bool> shown{false};
  // The handler stands in for the user: it marks the alert shown and blocks until the test fulfils
  // seen.
  platform::SetAlertHandler([&, userClosed](std::string_view) {
    shown = true;
    userClosed.wait();
  });
  {
    core::Runtime rt(1, 2);
    auto alert = boost::asio::co_spawn(
        rt.NewStrand(),
        []() -> boost::asio::awaitable<void> {
          platform::AlertError("提示");
          co_return;
        }(),
        boost::asio::use_future);
    auto other = boost::asio::co_spawn(
        rt.NewStrand(), []() -> boost::asio::awaitable<int> { co_return 7; }(),
        boost::asio::use_future);
    // If AlertError held the io thread while the handler blocks, this task could not run and the
    // wait would time out after 20 s.
    bool ran = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Released only after the check, so the handler is still blocked while the other task runs.
    seen.set_value();
    EXPECT_TRUE(ran) << "the io thread waited for the dialog";
    alert.wait();
    // Polls up to 2 s (200 × 10 ms) for the handler, which may run after the alert task has
    // finished.
    for (int i = 0; i < 200 && !shown; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(shown);
  }
  // Cleared so later tests do not reach handler state from this one.
  platform::SetAlertHandler(nullptr);
  if (display) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
