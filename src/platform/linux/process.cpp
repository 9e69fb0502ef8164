#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "core/runtime.h"
#include "platform/linux/spawn.h"
#include "platform/platform.h"

namespace platform {
namespace {
std::error_code lastError() { return {errno, std::system_category()}; }

// The child RunCapturingStderr waits for, for the signal forwarder.
volatile sig_atomic_t gChild = 0;

void forward(int sig) {
  pid_t child = gChild;
  if (child > 0) {
    ::kill(child, sig);
    return;
  }
  // No child yet (or any more): end as the signal would have ended us.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
}  // namespace

void ForwardTerminationSignals() {
  struct sigaction sa {};
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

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

namespace {

// What is kept of a child's standard error: its end, where a crash report is.
constexpr std::size_t kStderrTail = 1024 * 1024;

void keepTail(std::string& out, const char* data, std::size_t n) {
  if (n >= kStderrTail) {
    out.assign(data + (n - kStderrTail), kStderrTail);
    return;
  }
  if (out.size() + n > kStderrTail) out.erase(0, out.size() + n - kStderrTail);
  out.append(data, n);
}

}  // namespace

ChildResult RunCapturingStderr(const std::string& path, const std::vector<std::string>& argv) {
  ChildResult r;
  auto child = detail::SpawnWithPipe(path, argv, {});
  if (child.error) {
    r.startError = child.error;
    return r;
  }
  pid_t pid = child.pid;
  int pidfd = child.pidfd;
  int out = child.pipe;
  gChild = pid;
  // The child's end, not the pipe's end, finishes the wait: programs the
  // child started may hold the pipe open long after it died.
  char buf[65536];
  auto drain = [&] {
    for (;;) {
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0;  // true at end of file
      keepTail(r.errorOutput, buf, static_cast<std::size_t>(n));
    }
  };
  int status = 0;
  bool reaped = false, pipeOpen = true;
  while (!reaped) {
    pollfd fds[2] = {{out, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int nfds = pidfd >= 0 ? 2 : 1;
    if (!pipeOpen) fds[0].fd = -1;
    // Without a pidfd, look at the child a few times a second.
    int pr = ::poll(fds, static_cast<nfds_t>(nfds), pidfd >= 0 ? -1 : 200);
    if (pr < 0 && errno != EINTR) break;
    if (pipeOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) pipeOpen = !drain();
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) reaped = true;
    if (w < 0 && errno != EINTR) {
      r.startError = lastError();
      break;
    }
  }
  gChild = 0;
  // What the child wrote before it ended is in the pipe now.
  if (pipeOpen) drain();
  ::close(out);
  if (pidfd >= 0) ::close(pidfd);
  if (!reaped) return r;
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  return r;
}

namespace {

// The lock's socket, kept open for the life of the process; -1 until taken.
int gLockFd = -1;

// The abstract address of the lock `name` for this user: the kernel releases
// the name when the process ends, however it ends. The user id keeps users
// apart.
socklen_t lockAddress(std::string_view name, sockaddr_un& sa) {
  sa = {};
  sa.sun_family = AF_UNIX;
  std::string id = std::string(name) + "." + std::to_string(::getuid());
  std::size_t len = std::min(id.size(), sizeof sa.sun_path - 1);
  std::memcpy(sa.sun_path + 1, id.data(), len);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShowAnswer = "ok\n";
// How long one request may take to arrive: a peer that sends nothing holds
// the lock's accept loop no longer than this.
constexpr int kRequestTimeoutMs = 1000;

void setTimeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads exactly want.size() bytes and compares; a short or different
// message is no request.
bool readExactly(int fd, std::string_view want) {
  char buf[16];
  std::size_t got = 0;
  while (got < want.size()) {
    ssize_t n = ::recv(fd, buf + got, want.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(buf, got) == want;
}

void serveOne(int fd, const std::function<void()>& onShow) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
  setTimeouts(fd, kRequestTimeoutMs);
  if (!readExactly(fd, kShowRequest)) return;
  onShow();
  ::send(fd, kShowAnswer.data(), kShowAnswer.size(), MSG_NOSIGNAL);
}

}  // namespace

bool AcquireInstanceLock(std::string_view name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  socklen_t salen = lockAddress(name, sa);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), salen) != 0) {
    ::close(fd);
    return false;
  }
  gLockFd = fd;
  return true;
}

void ServeInstanceRequests(std::function<void()> onShow) {
  if (gLockFd < 0 || ::listen(gLockFd, 4) != 0) return;
  core::StartThread([fd = gLockFd, onShow = std::move(onShow)] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: try again later rather than spin.
        ::poll(nullptr, 0, 100);
        continue;
      }
      serveOne(c, onShow);
      ::close(c);
    }
  }).detach();
}

bool AskInstanceToShow(std::string_view name, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  socklen_t salen = lockAddress(name, sa);
  setTimeouts(fd, static_cast<int>(timeout.count()));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), salen) == 0 &&
            ::send(fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(kShowRequest.size()) &&
            readExactly(fd, kShowAnswer);
  ::close(fd);
  return ok;
}

}  // namespace platform
