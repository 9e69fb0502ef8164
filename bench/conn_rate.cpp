// Connection cycles: connect, one small exchange, close, as fast as each of
// N threads can, for a set time. A web page opening its dozens of
// connections looks like this to the client, more than a long transfer does.
//
//   conn_rate serve ADDR:PORT
//       answers every line with "ok\n" and closes (two threads accepting)
//   conn_rate run --to HOST:PORT [--socks ADDR:PORT] [--threads N] [--seconds S]
//       through a SOCKS5 port when --socks is given (HOST may be a name);
//       prints {"threads":N,"cycles":C,"per_second":R,"errors":E,
//       "median_us":M,"p99_us":P} (times of one whole cycle)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Splits at the last colon. A missing colon, or a port that atoi reads as 0 or above 65535, fails.
// For example, "h:8080" gives "h" and 8080.
bool splitHostPort(const std::string& s, std::string& host, int& port) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  host = s.substr(0, colon);
  port = std::atoi(s.c_str() + colon + 1);
  return port > 0 && port < 65536;
}

// Accepts only IPv4 literals and exits with status 2 on anything else, so a host name can reach
// the program only as the SOCKS target.
sockaddr_in addrOf(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "not an IPv4 address: %s\n", host.c_str());
    std::exit(2);
  }
  return a;
}

// Loops over partial sends. MSG_NOSIGNAL turns a write to a closed peer into a failure instead of
// a SIGPIPE that would end the process.
bool writeAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Fails on EOF (recv returns 0) or an error before all n bytes arrive.
bool readExactly(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int serve(const std::string& listen) {
  std::string host;
  int port = 0;
  if (!splitHostPort(listen, host, port)) return 2;
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = addrOf(host, port);
  // The large backlog keeps bursts of connects from many client threads from being refused.
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("{\"serving\":\"%s\"}\n", listen.c_str());
  std::fflush(stdout);
  auto loop = [ls] {
    char buf[512];
    for (;;) {
      int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is retried instead of ending the server.
      if (c < 0) continue;
      // Up to the end of the line, then the answer and the close.
      size_t got = 0;
      for (;;) {
        ssize_t r = ::recv(c, buf + got, sizeof buf - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
        // A full buffer also triggers the answer, so a client that never sends a newline cannot
        // hold the connection.
        if (std::memchr(buf, '\n', got) || got == sizeof buf) {
          writeAll(c, "ok\n", 3);
          break;
        }
      }
      ::close(c);
    }
  };
  std::thread t(loop);
  // The calling thread runs the second accept loop on the same listening socket.
  loop();
  t.join();
  return 0;
}

// One cycle; false on any failure.
bool cycle(const sockaddr_in& to, const std::string* socksHost, int socksPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // TCP_NODELAY sends each small write at once instead of holding it back under Nagle's algorithm.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  if (ok && socksHost) {
    // No authentication, then CONNECT to the name; both asked at once.
    std::string req = {5, 1, 0, 5, 1, 0, 3, static_cast<char>(socksHost->size())};
    req += *socksHost;
    // The port goes out high byte first, so 443 becomes 0x01, 0xBB.
    req += static_cast<char>(socksPort >> 8);
    req += static_cast<char>(socksPort & 0xff);
    // The reply's address has the length its type says.
    unsigned char reply[4 + 1 + 255 + 2];
    // The 2-byte method reply needs status 0 (no authentication accepted). Then come version,
    // reply code, reserved and address type, where a reply code of 0 means the CONNECT succeeded.
    ok = writeAll(fd, req.data(), req.size()) && readExactly(fd, reply, 2) && reply[1] == 0 &&
         readExactly(fd, reply, 4) && reply[1] == 0;
    if (ok) {
      // The bytes left are address plus port: type 1 (IPv4) gives 4+2 = 6, and type 4 (IPv6) gives
      // 16+2 = 18. Type 3 reads a length byte, so a 9-byte name leaves 11. Any other type leaves
      // 0, which fails below.
      size_t rest = reply[3] == 1 ? 6 : reply[3] == 4 ? 18 : 0;
      if (reply[3] == 3) {
        ok = readExactly(fd, reply, 1);
        rest = reply[0] + 2u;
      }
      ok = ok && rest > 0 && readExactly(fd, reply, rest);
    }
  }
  char answer[3];
  // The timed exchange is identical with or without SOCKS, and it checks the server's exact
  // "ok\n".
  ok = ok && writeAll(fd, "hello\n", 6) && readExactly(fd, answer, 3) &&
       std::memcmp(answer, "ok\n", 3) == 0;
  ::close(fd);
  return ok;
}

int run(int argc, char** argv) {
  std::string to, socks;
  int threads = 1;
  double seconds = 3;
  // Options are read as key/value pairs from argv[2]. Unknown keys are skipped, and a final key
  // with no value is ignored.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--to")
      to = argv[i + 1];
    else if (k == "--socks")
      socks = argv[i + 1];
    else if (k == "--threads")
      threads = std::atoi(argv[i + 1]);
    else if (k == "--seconds")
      seconds = std::atof(argv[i + 1]);
  }
  std::string host, socksAddr;
  int port = 0, socksPort = 0;
  if (!splitHostPort(to, host, port) || threads < 1) {
    std::fprintf(stderr,
                 "usage: conn_rate run --to HOST:PORT [--socks ADDR:PORT] [--threads N] "
                 "[--seconds S]\n");
    return 2;
  }
  const bool viaSocks = !socks.empty();
  sockaddr_in target{};
  // Through SOCKS, the TCP connect goes to the SOCKS address and HOST travels inside the request.
  // Otherwise HOST itself must be an IPv4 literal.
  if (viaSocks) {
    if (!splitHostPort(socks, socksAddr, socksPort)) return 2;
    target = addrOf(socksAddr, socksPort);
  } else {
    target = addrOf(host, port);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> errors{0};
  // One vector per thread lets each push its times without a lock. They are read only after every
  // thread is joined.
  std::vector<std::vector<float>> times(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto& mine = times[static_cast<size_t>(t)];
      while (!stop.load(std::memory_order_relaxed)) {
        auto c0 = Clock::now();
        // Only failed cycles are counted, not timed. Here port is the target port written into the
        // SOCKS request.
        if (cycle(target, viaSocks ? &host : nullptr, port)) {
          mine.push_back(std::chrono::duration<float, std::micro>(Clock::now() - c0).count());
        } else {
          errors.fetch_add(1);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  // Measured after the joins, so it also covers the cycles still in flight when stop was set.
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<float> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Takes the index q·(n−1) rounded down: with 1000 samples the median is index 499 and p99 is
  // index 989. No samples give 0.
  auto pct = [&](double q) {
    return all.empty() ? 0.0 : static_cast<double>(all[static_cast<size_t>(q * (all.size() - 1))]);
  };
  // "cycles" counts only successful cycles.
  std::printf(
      "{\"threads\":%d,\"cycles\":%zu,\"per_second\":%.0f,\"errors\":%ld,\"median_us\":%.0f,"
      "\"p99_us\":%.0f}\n",
      threads, all.size(), static_cast<double>(all.size()) / took, errors.load(), pct(0.5),
      pct(0.99));
  return 0;
}

}  // namespace

// Anything other than "serve ADDR" or "run …" prints usage and returns 2.
int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "serve") return serve(argv[2]);
  if (argc >= 2 && std::string(argv[1]) == "run") return run(argc, argv);
  std::fprintf(stderr, "usage: conn_rate serve ADDR:PORT | conn_rate run --to HOST:PORT ...\n");
  return 2;
}
