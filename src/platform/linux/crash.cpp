// Crash reports: on a fatal signal or an uncaught exception, a report with a
// symbolised stack trace goes to standard error, where the watchdog collects it.
//
// The signal handler may run while the crashed thread holds the allocator's
// lock, so it calls only async-signal-safe functions: write(2), libbacktrace
// (which allocates with mmap and is built to be called from signal handlers)
// and formatting of our own. Names stay mangled here; the watchdog demangles
// the report. Every runtime thread gets its own signal stack, so a stack
// overflow on any of them is reported too.
#include <backtrace.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "core/runtime.h"
#include "platform/platform.h"

namespace platform {
namespace {

constexpr std::size_t kSignalStack = 256 * 1024;

backtrace_state* gState = nullptr;
std::atomic<bool> gReporting{false};

void put(const char* s, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(STDERR_FILENO, s, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s += n;
    len -= static_cast<std::size_t>(n);
  }
}

void put(const char* s) { put(s, std::strlen(s)); }

void putHex(std::uintptr_t v, int width) {
  char buf[2 + 2 * sizeof v];
  int i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
    --width;
  } while (v != 0 || width > 0);
  buf[--i] = 'x';
  buf[--i] = '0';
  put(buf + i, sizeof buf - static_cast<std::size_t>(i));
}

void putDec(long v) {
  char buf[24];
  int i = sizeof buf;
  bool neg = v < 0;
  unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) buf[--i] = '-';
  put(buf + i, sizeof buf - static_cast<std::size_t>(i));
}

int onFrame(void*, uintptr_t pc, const char* file, int line, const char* function) {
  put("  ");
  putHex(pc, 16);
  put(" ");
  put(function ? function : "??");
  put("\n      at ");
  put(file ? file : "??");
  put(":");
  putDec(line);
  put("\n");
  return 0;
}

void onError(void*, const char* msg, int) {
  put("  (stack trace unavailable: ");
  put(msg);
  put(")\n");
}

void printStack(int skip) {
  put("stack (most recent call first):\n");
  if (gState) backtrace_full(gState, skip, onFrame, onError, nullptr);
}

void onSignal(int sig, siginfo_t* info, void*) {
  int savedErrno = errno;
  if (!gReporting.exchange(true)) {
    put("fatal error: signal ");
    putDec(sig);
    const char* what = ::sigdescr_np(sig);
    put(" (");
    put(what ? what : "unknown signal");
    put(") code=");
    putDec(info ? info->si_code : 0);
    put(" addr=");
    putHex(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr), 0);
    put("\n\n");
    printStack(1);
  }
  errno = savedErrno;
  // Die of the same signal so the parent sees how the process ended.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void onTerminate() {
  if (!gReporting.exchange(true)) {
    put("panic: ");
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        put("uncaught exception ");
        put(typeid(ex).name());
        put(": ");
        put(ex.what());
      } catch (...) {
        put("uncaught exception of unknown type");
      }
    } else {
      put("terminate called without an active exception");
    }
    put("\n\n");
    printStack(1);
  }
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// A signal stack for the calling thread, given back when the thread ends.
struct ThreadSignalStack {
  void* mem = nullptr;
  ThreadSignalStack() {
    stack_t old{};
    if (::sigaltstack(nullptr, &old) == 0 && !(old.ss_flags & SS_DISABLE)) return;  // has one
    mem = ::mmap(nullptr, kSignalStack, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) {
      mem = nullptr;
      return;
    }
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = kSignalStack;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(mem, kSignalStack);
      mem = nullptr;
    }
  }
  ~ThreadSignalStack() {
    if (!mem) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    ::sigaltstack(&ss, nullptr);
    ::munmap(mem, kSignalStack);
  }
};

void installThreadSignalStack() { thread_local ThreadSignalStack stack; }

}  // namespace

void InstallCrashHandler() {
  gState = backtrace_create_state(nullptr, /*threaded=*/1, onError, nullptr);
  installThreadSignalStack();
  core::Runtime::SetThreadStartHook(&installThreadSignalStack);
  struct sigaction sa {};
  sa.sa_sigaction = onSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
    ::sigaction(sig, &sa, nullptr);
  }
  std::set_terminate(onTerminate);
}

}  // namespace platform
