// Starting a child program with a pipe from its output, for the two ways the
// client runs programs (the watchdog's worker, and helpers such as xdg-open).
#pragma once

#include <sys/types.h>

#include <string>
#include <system_error>
#include <vector>

namespace platform::detail {

struct SpawnOptions {
  bool searchPath = false;     // argv[0] looked up in PATH
  bool quietInput = false;     // standard input from /dev/null
  bool captureOutput = false;  // standard output into the pipe too
  bool closeOthers = false;    // no descriptor of ours above standard error
};

struct Spawned {
  std::error_code error;  // nothing was started
  pid_t pid = -1;
  int pidfd = -1;  // -1 when the kernel has none; the child still runs
  int pipe = -1;   // the read end of its standard error (and output), non-blocking
};

// Runs `program` with the argument vector `argv` (argv[0] included), never
// through a shell.
Spawned SpawnWithPipe(const std::string& program, const std::vector<std::string>& argv,
                      const SpawnOptions& opt);

}  // namespace platform::detail
