// The client executable's roles, run for real from a copy in a temporary
// directory (the data directory is beside the executable).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/test_dir.h"
#include "util/json_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Handle for one spawned client: its pid for waitExit and kill, and the paths that spawnClient
// opened as the child's fd 1 and fd 2.
struct Proc {
  pid_t pid = -1;
  std::string out, err;  // files holding stdout and stderr
};

// Starts `exe args` with stdout/stderr to files and the given extra environment.
Proc spawnClient(const std::string& exe, const std::vector<std::string>& args,
                 const std::string& dir, const std::vector<std::string>& env = {}) {
  Proc p;
  // The counter is static, so each spawn in the test program gets its own stdoutN and stderrN
  // pair, and a second process in the same test never truncates the first one's output.
  static int n = 0;
  ++n;
  p.out = dir + "/stdout" + std::to_string(n);
  p.err = dir + "/stderr" + std::to_string(n);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child opens these before exec, with mode 0600 and truncation, so each file holds only that
  // process's output.
  posix_spawn_file_actions_addopen(&fa, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argvs{exe};
  argvs.insert(argvs.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argvs, so argvs must live until posix_spawn has returned;
  // argv[0] is the executable path itself.
  for (auto& a : argvs) argv.push_back(a.data());
  argv.push_back(nullptr);
  // No display: alerts go to the log and stdout.
  std::vector<std::string> envs{"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
  // Extra entries, such as TZ in the first test, follow the fixed PATH and ASAN_OPTIONS; the child
  // inherits nothing else from this process's environment.
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // EXPECT rather than ASSERT lets the function still return p; on failure p.pid stays -1.
  EXPECT_EQ(::posix_spawn(&p.pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return p;
}

// Blocks until the process ends and folds how it ended into one number, shell style: a normal exit
// gives its status, and a signal gives 128 plus its number, e.g. SIGSEGV (11) gives 139.
int waitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// ReadFile's result is not checked, so a polling caller simply finds no match until the file holds
// the text it waits for.
std::string slurp(const std::string& path) {
  std::string s;
  util::ReadFile(path, s);
  return s;
}

// Polls cond every 20 ms until it holds or the limit (10 s by default) passes; false on timeout
// lets callers ASSERT and print the process output.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Files named eight digits, underscore, six digits and ".log", e.g. 20240131_235959.log, are crash
// logs, and run.log does not match; a missing directory gives an empty list instead of a throw
// from directory_iterator.
std::vector<std::string> crashLogs(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (std::regex_match(name, std::regex(R"(\d{8}_\d{6}\.log)"))) out.push_back(e.path().string());
  }
  return out;
}

// The kernel lists the main thread's children as space-separated pids; stoi takes the first, so
// this expects a single child, and -1 means none yet.
pid_t childOf(pid_t parent) {
  std::string kids =
      slurp("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  return kids.empty() ? -1 : std::stoi(kids);
}

// The worker starts name resolution at once: it may only run where nothing
// can leave the machine, a network namespace holding loopback alone (as
// scripts/test gives every test).
bool onlyLoopback() {
  // /proc/self/net follows this process's namespace (sysfs may not).
  std::string dev = slurp("/proc/self/net/dev");
  // Each ':' is taken as the end of an interface name, read from the preceding newline with
  // leading spaces dropped.
  int interfaces = 0;
  for (std::size_t at = dev.find(':'); at != std::string::npos; at = dev.find(':', at + 1)) {
    auto lineStart = dev.rfind('\n', at);
    std::string name = dev.substr(lineStart + 1, at - lineStart - 1);
    name.erase(0, name.find_first_not_of(' '));
    // Any interface other than "lo" ends the check at once with false.
    if (name != "lo") return false;
    ++interfaces;
  }
  // Text with no interface line at all gives 0 and so false too.
  return interfaces == 1;
}

// Runs each test on a private copy of the client named by VX_CLIENT, so the clientdata directory
// it makes beside the executable lands inside the test's TestDir.
class ClientProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped rather than failed outside an isolated namespace, since the worker resolves names as
    // soon as it starts.
    if (!onlyLoopback()) GTEST_SKIP() << "needs a network namespace with loopback only";
    const char* built = std::getenv("VX_CLIENT");
    ASSERT_NE(built, nullptr);
    exe_ = dir_.file("voxtera");
    fs::copy_file(built, exe_);
    // Left uncreated; the first test checks that the worker makes it.
    data_ = dir_.file("clientdata");
  }
  // The worker counts as started once run.log holds its "start version:" line; tests wait for this
  // so a signal reaches a running worker.
  bool workerStarted() {
    return slurp(data_ + "/run.log").find("start version:") != std::string::npos;
  }

  TestDir dir_;
  std::string exe_, data_;
};

TEST_F(ClientProcess, WorkerCreatesDataDirAndLogsInUtcPlus8) {
  ASSERT_FALSE(fs::exists(data_));
  std::time_t before = std::time(nullptr);
  auto w = spawnClient(exe_, {"main-process"}, dir_.path(), {"TZ=America/New_York"});
  ASSERT_TRUE(waitFor([&] { return workerStarted(); })) << slurp(w.out) << slurp(w.err);
  std::time_t after = std::time(nullptr);
  std::string log = slurp(data_ + "/run.log");
  std::tm tm{};
  ASSERT_TRUE(strptime(log.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) << log;
  // timegm reads the parsed fields as UTC, so although the process runs with New York time, the
  // first timestamp must lie between before and after shifted by 8 hours: if before is midnight
  // UTC, the line must read 08:00:00 or later.
  EXPECT_GE(timegm(&tm), before + 8 * 3600) << log;
  EXPECT_LE(timegm(&tm), after + 8 * 3600) << log;
  EXPECT_NE(log.find("start version:20.0.88\n"), std::string::npos) << log;

  ::kill(w.pid, SIGTERM);
  // SIGTERM is an orderly end for the worker: status 0 and no crash log.
  EXPECT_EQ(waitExit(w.pid), 0);
  EXPECT_TRUE(crashLogs(data_).empty());
}

// A run.log left by an earlier run is replaced, not appended to, and the new one records the
// ending signal's number, 15.
TEST_F(ClientProcess, RunLogHoldsOnlyTheCurrentRun) {
  fs::create_directories(data_);
  std::ofstream(data_ + "/run.log") << "2020-01-01 00:00:00 an old run\n";
  auto w = spawnClient(exe_, {"main-process"}, dir_.path());
  ASSERT_TRUE(waitFor([&] { return workerStarted(); }));
  ::kill(w.pid, SIGTERM);
  EXPECT_EQ(waitExit(w.pid), 0);
  std::string log = slurp(data_ + "/run.log");
  EXPECT_EQ(log.find("an old run"), std::string::npos) << log;
  EXPECT_NE(log.find("exit by signal:15"), std::string::npos) << log;
}

// The first client runs the worker role directly with "main-process"; the second is started with
// no arguments, the watchdog.
TEST_F(ClientProcess, SecondInstanceExitsWithMinusOneAndNoCrashLog) {
  auto first = spawnClient(exe_, {"main-process"}, dir_.path());
  ASSERT_TRUE(waitFor([&] { return workerStarted(); }));

  // A watchdog with its own worker: the running client answers its request
  // to show the window, so it ends without the 重复运行 alert.
  auto second = spawnClient(exe_, {}, dir_.path());
  // 255 is an exit status of -1 as waitpid reports it, in eight bits.
  EXPECT_EQ(waitExit(second.pid), 255);
  EXPECT_NE(slurp(second.out).find("already running: its window was brought to the front"),
            std::string::npos)
      << slurp(second.out);
  // With nothing on the error stream the watchdog has nothing to record, which the next check
  // confirms.
  EXPECT_EQ(slurp(second.err), "");
  EXPECT_TRUE(crashLogs(data_).empty());
  // Signal 0 only tests that the pid still exists.
  EXPECT_EQ(::kill(first.pid, 0), 0) << "the first worker is untouched";

  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(waitExit(first.pid), 0);
}

TEST_F(ClientProcess, CrashedWorkerLeavesItsReportInACrashLog) {
  auto wd = spawnClient(exe_, {}, dir_.path());
  ASSERT_TRUE(waitFor([&] { return workerStarted(); }));
  // The worker is the watchdog's child, found through /proc.
  pid_t worker = childOf(wd.pid);
  ASSERT_GT(worker, 0);
  std::time_t before = std::time(nullptr);
  ::kill(worker, SIGSEGV);
  // The worker is killed, not the watchdog, yet the watchdog ends by the same signal, so waitExit
  // gives 128 + 11.
  EXPECT_EQ(waitExit(wd.pid), 128 + SIGSEGV);
  std::time_t after = std::time(nullptr);

  auto logs = crashLogs(data_);
  ASSERT_EQ(logs.size(), 1u);
  // Named by the machine's local date and time when the crash was noticed.
  std::tm tm{};
  ASSERT_TRUE(strptime(fs::path(logs[0]).filename().c_str(), "%Y%m%d_%H%M%S", &tm));
  // -1 lets mktime decide on summer time itself, as the name is in local time.
  tm.tm_isdst = -1;
  std::time_t named = std::mktime(&tm);
  EXPECT_GE(named, before - 1);
  EXPECT_LE(named, after);

  std::string report = slurp(logs[0]);
  // rfind from position 0 returning 0 means the report starts with the headline.
  EXPECT_EQ(report.rfind("fatal error: signal 11", 0), 0u) << report;
  // A ".cpp:" location shows the stack was resolved to source lines.
  EXPECT_NE(report.find(".cpp:"), std::string::npos) << "symbolised: " << report;
  // The watchdog's stderr must hold exactly the bytes written to the crash log.
  EXPECT_EQ(slurp(wd.err), report) << "the watchdog repeats the report on stderr";
  EXPECT_NE(slurp(wd.out).find("检测到程序异常退出\r\n详细信息已保存到文件:\r\n" + logs[0]),
            std::string::npos)
      << slurp(wd.out);
}

// Splits at '\n' without keeping it; a final newline adds no empty entry, e.g. "a\nb\n" gives
// {"a", "b"}, and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The client as a user starts it: the watchdog passes SIGTERM on to the
// worker, which ends in order; both end with 0 and nothing is recorded.
TEST_F(ClientProcess, HeadlessPrintsThePageLineAndEndsCleanlyOnSigterm) {
  auto wd = spawnClient(exe_, {}, dir_.path());
  // Waits until the watchdog's stdout holds one complete line.
  ASSERT_TRUE(waitFor([&] { return slurp(wd.out).find('\n') != std::string::npos; }));
  pid_t worker = childOf(wd.pid);
  ASSERT_GT(worker, 0);
  auto out = lines(slurp(wd.out));
  // Exactly one line, the page address, is printed.
  ASSERT_EQ(out.size(), 1u) << slurp(wd.out);
  EXPECT_TRUE(
      std::regex_match(out[0], std::regex(R"(page: http://127\.0\.0\.1:\d+/\?k=[0-9a-f]{32})")))
      << out[0];
  std::string log = slurp(data_ + "/run.log");
  // The key is printed for the user, never logged.
  const std::string url = out[0].substr(6);
  // The log holds the URL up to '?' but not the 32 hex digits after "k=".
  EXPECT_NE(log.find("headless page:" + url.substr(0, url.find('?'))), std::string::npos) << log;
  EXPECT_EQ(log.find(url.substr(url.find("k=") + 2)), std::string::npos) << log;

  ::kill(wd.pid, SIGTERM);
  EXPECT_EQ(waitExit(wd.pid), 0);
  // The watchdog ending is not enough; the worker's pid must also vanish within 10 s.
  EXPECT_TRUE(waitFor([&] { return ::kill(worker, 0) != 0; })) << "the worker ended too";
  EXPECT_TRUE(crashLogs(data_).empty());
  EXPECT_EQ(slurp(wd.err), "");
  log = slurp(data_ + "/run.log");
  EXPECT_NE(log.find("exit by signal:15"), std::string::npos) << log;
  // " exit\n" is the log's closing line, written after the signal line.
  EXPECT_NE(log.find(" exit\n"), std::string::npos) << log;
}

}  // namespace
