#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/platform.h"

extern char** environ;

namespace platform {
namespace {
std::error_code lastError() { return {errno, std::system_category()}; }
}  // namespace

std::string ExecutablePath(std::error_code& ec) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) {
    ec = lastError();
    return {};
  }
  ec.clear();
  return std::string(buf, static_cast<std::size_t>(n));
}

ChildResult RunCapturingStderr(const std::string& path, const std::vector<std::string>& argv) {
  ChildResult r;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    r.startError = lastError();
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    r.startError = {rc, std::system_category()};
    return r;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.errorOutput.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      r.startError = lastError();
      return r;
    }
  }
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  return r;
}

bool AcquireInstanceLock(std::string_view name) {
  // An abstract UNIX socket: the kernel releases the name when the process
  // ends, however it ends. The user id keeps users apart.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string id = std::string(name) + "." + std::to_string(::getuid());
  std::size_t len = std::min(id.size(), sizeof sa.sun_path - 1);
  std::memcpy(sa.sun_path + 1, id.data(), len);
  auto salen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), salen) != 0) {
    ::close(fd);
    return false;
  }
  // Kept open for the life of the process.
  return true;
}

}  // namespace platform
