// The least a user-space TCP relay can do: a process per connection and, per
// direction, a blocking splice loop through a 1 MiB pipe. No protocol, no
// event loop, no deadlines. The proxy benchmark runs iperf3 through it to
// show the floor every relay on the machine stands on (the second TCP hop).
//
//   splice_floor LISTEN_PORT TARGET_PORT     (both on 127.0.0.1)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Moves `n` bytes from the pipe to `to`; false once `to` fails.
bool drain(int pipeOut, int to, ssize_t n) {
  while (n > 0) {
    ssize_t m = ::splice(pipeOut, nullptr, to, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
    if (m <= 0) return false;
    n -= m;
  }
  return true;
}

void pump(int from, int to) {
  int p[2];
  if (::pipe(p) != 0) return;
  ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  for (;;) {
    ssize_t n = ::splice(from, nullptr, p[1], nullptr, 1 << 20, SPLICE_F_MOVE);
    if (n <= 0 || !drain(p[0], to, n)) break;
  }
  ::shutdown(to, SHUT_WR);
  ::close(p[0]);
  ::close(p[1]);
}

sockaddr_in loopback(const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: splice_floor LISTEN_PORT TARGET_PORT\n");
    return 2;
  }
  // Children are waited for (not left to the kernel to reap), so that their
  // processor time adds to this process's children's time, which the
  // benchmark reads once a connection has ended.
  struct sigaction reap {};
  reap.sa_handler = [](int) {
    const int saved = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
  };
  reap.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &reap, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  const sockaddr_in listenAt = loopback(argv[1]), target = loopback(argv[2]);
  int l = ::socket(AF_INET, SOCK_STREAM, 0), one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(l, reinterpret_cast<const sockaddr*>(&listenAt), sizeof listenAt) != 0 ||
      ::listen(l, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  for (;;) {
    int c = ::accept(l, nullptr, nullptr);
    if (c < 0) continue;
    if (::fork() == 0) {
      ::close(l);
      int u = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(u, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) _exit(1);
      std::thread down(pump, u, c);
      pump(c, u);
      down.join();
      _exit(0);
    }
    ::close(c);
  }
}
