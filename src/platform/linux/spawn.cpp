/*
 * Starts a program with posix_spawn or posix_spawnp without a shell. It returns the pid, a pidfd
 * and the non-blocking read end of a pipe. The pipe always carries the program's standard error
 * and, when asked, its standard output.
 */
#include "platform/linux/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace platform::detail {

Spawned SpawnWithPipe(const std::string& program, const std::vector<std::string>& argv,
                      const SpawnOptions& opt) {
  Spawned s;
  if (argv.empty() || program.empty()) {
    s.error = std::make_error_code(std::errc::invalid_argument);
    return s;
  }
  int fds[2];
  // Both pipe ends are close-on-exec. The dup2 actions give the child new descriptors 1 and 2
  // without that flag, so only those reach it.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    s.error = {errno, std::system_category()};
    return s;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opt.quietInput) posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (opt.captureOutput) posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
  // Nothing of the client's reaches the program: not its sockets, the TUN
  // device or the run log.
  if (opt.closeOthers) posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  int rc = opt.searchPath
               ? ::posix_spawnp(&s.pid, program.c_str(), &fa, nullptr, cargv.data(), environ)
               : ::posix_spawn(&s.pid, program.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    s.error = {rc, std::system_category()};
    s.pid = -1;
    return s;
  }
  // A failed pidfd_open only leaves -1 here and is not reported as an error.
  s.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0));
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  s.pipe = fds[0];
  return s;
}

}  // namespace platform::detail
