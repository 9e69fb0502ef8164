// A program that fails in the ways a worker can, for the crash tests:
//   crash_fixture segv|throw|abort   dies with the crash handler installed
//   crash_fixture stderr N [status]  writes N bytes to stderr, exits status (1)
//   crash_fixture main-process       as "stderr", with N and status from the
//                                    environment (VX_FIXTURE_BYTES, VX_FIXTURE_STATUS)
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/platform.h"

namespace {

[[gnu::noinline, gnu::no_sanitize("undefined")]] void crashHere(volatile int* p) { *p = 42; }

int writeBytes(std::size_t n, int status) {
  std::string s(n, 'e');
  if (::write(STDERR_FILENO, s.data(), s.size()) < 0) return 3;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::InstallCrashHandler();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "segv") crashHere(nullptr);
  if (mode == "throw") throw std::runtime_error("worker state broken");
  if (mode == "abort") std::abort();
  if (mode == "stderr" && argc > 2) {
    return writeBytes(std::stoul(argv[2]), argc > 3 ? std::atoi(argv[3]) : 1);
  }
  if (mode == "main-process") {
    const char* n = std::getenv("VX_FIXTURE_BYTES");
    const char* st = std::getenv("VX_FIXTURE_STATUS");
    return writeBytes(n ? std::stoul(n) : 0, st ? std::atoi(st) : 1);
  }
  return 2;
}
