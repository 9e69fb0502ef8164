// A program that fails in the ways a worker can, for the crash tests:
//   crash_fixture segv|throw|abort   dies with the crash handler installed
//   crash_fixture stderr N [status]  writes N bytes to stderr, exits status (1)
//   crash_fixture main-process       as "stderr", with N and status from the
//                                    environment (VX_FIXTURE_BYTES, VX_FIXTURE_STATUS)
//   crash_fixture orphan             leaves a program holding its stderr, exits 4
//   crash_fixture flood              writes 3 MiB and a last line to stderr, exits 1
//   crash_fixture io-overflow        overflows the stack of a runtime io thread
//   crash_fixture heap-corrupt       frees a block twice, so the C library aborts
//                                    while it holds the allocator's lock
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/runtime.h"
#include "platform/platform.h"

extern char** environ;

namespace {

[[gnu::noinline, gnu::no_sanitize("undefined")]] void crashHere(volatile int* p) { *p = 42; }

int writeBytes(std::size_t n, int status) {
  std::string s(n, 'e');
  if (::write(STDERR_FILENO, s.data(), s.size()) < 0) return 3;
  return status;
}

[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth > 1000000000) return 0;
  return recurse(depth + 1) + frame[0];
}

}  // namespace

namespace fixture {

// A function with a mangled name on the stack: a report that demangles in
// the handler allocates there.
[[gnu::noinline]] void freeTwice() {
  void* volatile a = std::malloc(4000);
  void* b = std::malloc(4000);  // keeps `a` from merging into the top chunk
  std::free(a);
  std::free(a);
  std::free(b);
}

}  // namespace fixture

int main(int argc, char** argv) {
  platform::InstallCrashHandler();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "segv") crashHere(nullptr);
  if (mode == "throw") throw std::runtime_error("worker state broken");
  if (mode == "abort") std::abort();
  if (mode == "stderr" && argc > 2) {
    return writeBytes(std::stoul(argv[2]), argc > 3 ? std::atoi(argv[3]) : 1);
  }
  if (mode == "orphan") {
    // Only standard error is shared with the child: a test runner waits for
    // whoever holds its own output.
    const char* argv2[] = {"sleep", "30", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ::posix_spawnp(&pid, "sleep", &fa, nullptr, const_cast<char**>(argv2), environ);
    posix_spawn_file_actions_destroy(&fa);
    return writeBytes(30, 4);
  }
  if (mode == "flood") {
    writeBytes(3 << 20, 1);
    const char last[] = "\nlast line\n";
    return ::write(STDERR_FILENO, last, sizeof last - 1) < 0 ? 3 : 1;
  }
  if (mode == "io-overflow") {
    core::Runtime rt(1, 1);
    boost::asio::post(rt.Io(), [] { recurse(0); });
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 2;
  }
  if (mode == "heap-corrupt") {
    ::alarm(30);  // a handler that deadlocks ends here
    // With a second thread the C library takes the arena's lock in free().
    std::thread([] { std::this_thread::sleep_for(std::chrono::seconds(60)); }).detach();
    fixture::freeTwice();
    return 2;
  }
  if (mode == "main-process") {
    const char* n = std::getenv("VX_FIXTURE_BYTES");
    const char* st = std::getenv("VX_FIXTURE_STATUS");
    return writeBytes(n ? std::stoul(n) : 0, st ? std::atoi(st) : 1);
  }
  return 2;
}
