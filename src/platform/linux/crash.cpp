// Crash reports: on a fatal signal or an uncaught exception, a report with a
// symbolised stack trace goes to standard error, where the watchdog collects it.
#include <backtrace.h>
#include <cxxabi.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "platform/platform.h"

namespace platform {
namespace {

backtrace_state* gState = nullptr;
std::atomic<bool> gReporting{false};

void put(const char* s) {
  std::size_t len = std::strlen(s);
  while (len > 0) {
    ssize_t n = ::write(STDERR_FILENO, s, len);
    if (n <= 0) return;
    s += n;
    len -= static_cast<std::size_t>(n);
  }
}

int onFrame(void*, uintptr_t pc, const char* file, int line, const char* function) {
  char buf[1024];
  const char* name = function;
  char* demangled = nullptr;
  if (function) {
    int status = 0;
    demangled = abi::__cxa_demangle(function, nullptr, nullptr, &status);
    if (status == 0 && demangled) name = demangled;
  }
  std::snprintf(buf, sizeof buf, "  0x%016lx %s\n      at %s:%d\n", static_cast<unsigned long>(pc),
                name ? name : "??", file ? file : "??", line);
  std::free(demangled);
  put(buf);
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
  if (!gReporting.exchange(true)) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "fatal error: signal %d (%s) code=%d addr=%p\n\n", sig,
                  strsignal(sig), info ? info->si_code : 0, info ? info->si_addr : nullptr);
    put(buf);
    printStack(1);
  }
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

}  // namespace

void InstallCrashHandler() {
  gState = backtrace_create_state(nullptr, /*threaded=*/1, onError, nullptr);
  // An alternate stack so a stack overflow can still be reported.
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);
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
