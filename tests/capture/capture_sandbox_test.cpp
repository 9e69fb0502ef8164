// The TUN device and the stack on a real TUN interface, inside the sandbox
// (tests/sandbox/run): nothing here may ever run in the host's network
// namespace, where the interface would capture the machine's traffic.
// Started any other way, every test skips.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/native_tun.h"
#include "capture/tun2socks.h"
#include "core/error.h"
#include "core/runtime.h"
#include "dialer/dialer.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool inSandbox() {
  const char* outer = std::getenv("VX_SANDBOX_HOST_NETNS");
  char buf[128];
  ssize_t n = ::readlink("/proc/self/ns/net", buf, sizeof buf);
  return outer != nullptr && n > 0 && std::string(buf, static_cast<std::size_t>(n)) != outer;
}

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  ::pclose(f);
  return out;
}

std::size_t openFds() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

std::shared_ptr<vpn::NativeTun> makeTun() {
  auto [ec, tun] = vpn::RegTunDev(vpn::NewGuid(), 1500, "voxtera test", "192.168.200.200",
                                  "255.255.255.0", "192.168.200.200", "8.8.8.8");
  EXPECT_FALSE(ec) << ec.message();
  if (tun) {
    EXPECT_FALSE(tun->ConfigError()) << tun->ConfigError().message();
  }
  return tun;
}

// A socket address from text and port.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  SockAddr(const std::string& ip, std::uint16_t port) {
    auto a = asio::ip::make_address(ip);
    if (a.is_v4()) {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      s->sin_port = htons(port);
      auto b = a.to_v4().to_bytes();
      std::memcpy(&s->sin_addr, b.data(), 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(port);
      auto b = a.to_v6().to_bytes();
      std::memcpy(&s->sin6_addr, b.data(), 16);
      len = sizeof(sockaddr_in6);
    }
  }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  int family() const { return ss.ss_family; }
};

std::string addrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &s->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(s->sin_port));
  }
  auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &s->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(s->sin6_port));
}

void setTimeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000),
             static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking TCP client socket; -1 when the connection failed.
int dial(const std::string& ip, std::uint16_t port, std::chrono::milliseconds timeout = 5s) {
  SockAddr to(ip, port);
  int fd = ::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  setTimeouts(fd, timeout);
  if (::connect(fd, to.sa(), to.len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return addrText(ss);
}

asio::awaitable<std::string> readSome(core::ConnPtr c) {
  char buf[2048];
  auto r = co_await c->Read(asio::buffer(buf));
  co_return std::string(buf, r.n);
}

asio::awaitable<void> writeText(core::ConnPtr c, std::string text) {
  co_await c->Write(asio::buffer(text));
}

// The stack on a fresh TUN interface with the given handlers, stopped at the
// end of the scope.
struct Running {
  std::shared_ptr<vpn::NativeTun> tun;
  Running(tun2socks::TcpHandler onTcp, tun2socks::UdpHandler onUdp) {
    tun = makeTun();
    tun2socks::SetHandlers(std::move(onTcp), std::move(onUdp));
    tun2socks::SetDevice(tun);
    EXPECT_TRUE(tun2socks::Start(1500, 0));
    // IPv6 into the TUN as well, for the tests of both families.
    shell("ip -6 addr add 2001:db8:1::1/64 dev " + tun->InterfaceName() + " nodad 2>&1");
    shell("ip -6 route add 2001:db8::/32 dev " + tun->InterfaceName() + " 2>&1");
  }
  ~Running() { tun2socks::Stop(); }
};

class CaptureSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inSandbox()) GTEST_SKIP() << "runs only inside tests/sandbox/run";
  }
};

TEST_F(CaptureSandbox, RegTunDevConfiguresAndCloseRemoves) {
  dialer::SetLocalIpv4(asio::ip::make_address("10.9.9.9"));
  auto tun = makeTun();
  dialer::SetLocalIpv4(std::nullopt);
  ASSERT_TRUE(tun);
  const std::string ifname = tun->InterfaceName();
  EXPECT_EQ(ifname, "voxtera-test");
  EXPECT_EQ(tun->LUID(), ::if_nametoindex(ifname.c_str()));
  EXPECT_NE(tun->LUID(), 0u);
  EXPECT_NE(shell("ip -4 addr show dev " + ifname).find("inet 192.168.200.200/24"),
            std::string::npos);
  EXPECT_NE(shell("ip route show table 30324").find("default dev " + ifname), std::string::npos);
  auto rules = shell("ip rule");
  EXPECT_NE(rules.find("from 10.9.9.9 lookup main"), std::string::npos) << rules;
  EXPECT_NE(rules.find("from 10.9.9.9 unreachable"), std::string::npos) << rules;
  EXPECT_NE(rules.find("lookup main suppress_prefixlength 0"), std::string::npos) << rules;
  EXPECT_NE(rules.find("lookup 30324"), std::string::npos) << rules;
  // Traffic to anywhere goes into the TUN; traffic from the local source
  // address keeps the main table, which has no route here, and never enters
  // the TUN.
  EXPECT_NE(shell("ip route get 203.0.113.10").find("dev " + ifname), std::string::npos);
  auto bound = shell("ip route get 203.0.113.10 from 10.9.9.9 2>&1");
  EXPECT_EQ(bound.find(ifname), std::string::npos) << bound;
  EXPECT_NE(bound.find("unreachable"), std::string::npos) << bound;

  EXPECT_FALSE(tun->Close());
  EXPECT_FALSE(tun->Close());
  EXPECT_EQ(tun->LUID(), 0u);
  EXPECT_EQ(::if_nametoindex(ifname.c_str()), 0u);
  std::byte buf[64];
  EXPECT_TRUE(core::IsClosed(tun->Read(buf).second));
  EXPECT_TRUE(core::IsClosed(tun->Write(buf).second));
  rules = shell("ip rule");
  EXPECT_EQ(rules.find("10.9.9.9"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("30324"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("suppress"), std::string::npos) << rules;
}

// Reads until an IPv4 UDP packet comes (the kernel also sends IPv6
// neighbour discovery into a new interface).
std::pair<std::size_t, std::vector<std::byte>> readUdp4(vpn::NativeTun& tun, std::size_t bufSize) {
  std::vector<std::byte> buf(bufSize);
  for (;;) {
    auto [n, ec] = tun.Read(buf);
    if (ec) return {0, {}};
    if (n >= 10 && buf[0] == std::byte{0x45} && buf[9] == std::byte{17}) return {n, buf};
  }
}

TEST_F(CaptureSandbox, ShortReadTruncatesThePacket) {
  auto tun = makeTun();
  ASSERT_TRUE(tun);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SockAddr to("192.168.200.1", 9);
  std::string big(100, 'a'), small = "second";
  ASSERT_EQ(::sendto(fd, big.data(), big.size(), 0, to.sa(), to.len), 100);
  auto [n1, b1] = readUdp4(*tun, 20);
  EXPECT_EQ(n1, 20u);
  ASSERT_EQ(::sendto(fd, small.data(), small.size(), 0, to.sa(), to.len), 6);
  auto [n2, b2] = readUdp4(*tun, 1500);
  ASSERT_EQ(n2, 20u + 8u + small.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b2.data()) + 28, small.size()), small);
  ::close(fd);
  tun->Close();
}

TEST_F(CaptureSandbox, CloseWakesABlockedReaderAndWaitsForIt) {
  auto tun = makeTun();
  ASSERT_TRUE(tun);
  std::atomic<bool> readerDone{false};
  tun->beforeReadReturn = [&readerDone] {
    // Still counted as in progress: Close must not return before this.
    std::this_thread::sleep_for(100ms);
    readerDone = true;
  };
  std::error_code readErr;
  std::thread reader([&] {
    std::vector<std::byte> buf(1500);
    for (;;) {
      auto [n, ec] = tun->Read(buf);
      if (ec) {
        readErr = ec;
        return;
      }
    }
  });
  std::this_thread::sleep_for(200ms);  // the reader is waiting for packets
  tun->Close();
  EXPECT_TRUE(readerDone);
  reader.join();
  EXPECT_TRUE(core::IsClosed(readErr)) << readErr.message();
}

TEST_F(CaptureSandbox, TcpHandlerSeesOriginalDestination) {
  auto onTcp = [](core::ConnPtr c) -> asio::awaitable<void> {
    auto data = co_await readSome(c);
    co_await writeText(c, c->LocalAddr().String() + "|" + c->RemoteAddr().String() + "|" + data);
  };
  Running run(onTcp, nullptr);
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"203.0.113.10", 80}, {"198.51.100.20", 443}, {"1.1.1.1", 65535}, {"2001:db8::10", 8443}};
  for (const auto& [ip, port] : cases) {
    SCOPED_TRACE(ip);
    int fd = dial(ip, port);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "hello", 5), 5);
    auto want = SockAddr(ip, port);
    EXPECT_EQ(readAll(fd), addrText(want.ss) + "|" + localText(fd) + "|hello");
    ::close(fd);
  }
}

TEST_F(CaptureSandbox, UdpFlowsSeeOriginalDestination) {
  std::mutex mu;
  std::map<std::string, int> flows;  // local|remote -> datagrams
  auto onUdp = [&](core::ConnPtr c) -> asio::awaitable<void> {
    std::string key = c->LocalAddr().String() + "|" + c->RemoteAddr().String();
    for (;;) {
      c->SetReadDeadline(core::SteadyClock::now() + 2s);
      auto data = co_await readSome(c);
      if (data.empty()) break;
      {
        std::lock_guard lock(mu);
        ++flows[key];
      }
      co_await writeText(c, "echo:" + data);
    }
  };
  Running run(nullptr, onUdp);
  const std::pair<const char*, std::uint16_t> cases[] = {{"198.51.100.7", 5353},
                                                         {"2001:db8::53", 53}};
  std::set<std::string> want;
  for (const auto& [ip, port] : cases) {
    SCOPED_TRACE(ip);
    SockAddr to(ip, port);
    for (int client = 0; client < 2; ++client) {
      int fd = ::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
      setTimeouts(fd, 5s);
      ASSERT_EQ(::connect(fd, to.sa(), to.len), 0);  // fixes the local address
      for (int i = 0; i < 2; ++i) {
        std::string msg = "m" + std::to_string(i);
        ASSERT_EQ(::sendto(fd, msg.data(), msg.size(), 0, to.sa(), to.len), 2);
        char buf[64];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        ASSERT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "echo:" + msg);
        EXPECT_EQ(addrText(from), addrText(to.ss));
      }
      want.insert(addrText(to.ss) + "|" + localText(fd));
      ::close(fd);
    }
  }
  std::lock_guard lock(mu);
  std::set<std::string> got;
  for (const auto& [key, n] : flows) {
    got.insert(key);
    EXPECT_EQ(n, 2) << key;  // both datagrams of a socket on one flow
  }
  EXPECT_EQ(got, want);
}

// Holds handlers until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int releases = 0;
  asio::awaitable<void> Hold() {
    {
      std::lock_guard lock(mu);
      ++running;
    }
    cv.notify_all();
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (releases > 0) {
          --releases;
          --running;
          lock.unlock();
          cv.notify_all();
          co_return;
        }
      }
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  bool WaitRunning(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return running == n; });
  }
  void Release(int n) {
    std::lock_guard lock(mu);
    releases += n;
  }
};

TEST_F(CaptureSandbox, InFlightLimitDropsFurtherSyns) {
  auto tun = makeTun();
  ASSERT_TRUE(tun);
  Gate gate;
  tun2socks::StackOptions opts;
  opts.maxInFlight = 2;
  opts.handleTCP = [&gate](core::ConnPtr) { return gate.Hold(); };
  auto [eerr, ep] = iobased::Endpoint::New(tun, 1500, 0);
  ASSERT_FALSE(eerr);
  auto [serr, stack] = tun2socks::NewStack(ep, opts);
  ASSERT_FALSE(serr) << serr.message();

  int a = dial("203.0.113.1", 80), b = dial("203.0.113.2", 80);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(gate.WaitRunning(2));
  EXPECT_EQ(tun2socks::Counts().inFlight, 2u);

  // The third SYN is dropped while two are handled ...
  SockAddr to("203.0.113.3", 80);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_NE(::connect(c, to.sa(), to.len), 0);
  pollfd pfd{c, POLLOUT, 0};
  EXPECT_EQ(::poll(&pfd, 1, 500), 0);
  // ... and its retransmission gets through once one of them ends.
  gate.Release(1);
  ASSERT_TRUE(gate.WaitRunning(2));
  EXPECT_EQ(::poll(&pfd, 1, 5000), 1);
  int soErr = -1;
  socklen_t len = sizeof soErr;
  ::getsockopt(c, SOL_SOCKET, SO_ERROR, &soErr, &len);
  EXPECT_EQ(soErr, 0);

  gate.Release(2);
  ASSERT_TRUE(gate.WaitRunning(0));
  for (int fd : {a, b, c}) ::close(fd);
  stack->Close();
  tun->Close();
  ep->Wait();
}

TEST_F(CaptureSandbox, StopResetsConnectionsAndIsHarmlessTwice) {
  tun2socks::Stop();                        // nothing runs
  EXPECT_FALSE(tun2socks::Start(1500, 0));  // empty slot
  Gate gate;
  auto onTcp = [&gate](core::ConnPtr) { return gate.Hold(); };
  auto run = std::make_unique<Running>(onTcp, nullptr);
  int fd = dial("203.0.113.10", 80);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(gate.WaitRunning(1));
  const std::string ifname = run->tun->InterfaceName();
  tun2socks::Stop();
  tun2socks::Stop();
  char c;
  errno = 0;
  EXPECT_EQ(::read(fd, &c, 1), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(::if_nametoindex(ifname.c_str()), 0u);
  gate.Release(1);
  ASSERT_TRUE(gate.WaitRunning(0));
  ::close(fd);
  run.reset();
}

TEST_F(CaptureSandbox, NoLeaksAfterManyShortConnections) {
  constexpr int kConnections = 10'000;
  constexpr int kClients = 8;
  core::Runtime::Get();
  tun2socks::Counts();
  const std::size_t fdsBefore = openFds();
  {
    auto onTcp = [](core::ConnPtr c) { return writeText(c, "ok"); };
    Running run(onTcp, nullptr);
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k) {
      clients.emplace_back([k, &ok] {
        for (int i = k; i < kConnections; i += kClients) {
          int fd = dial("203.0.113." + std::to_string(1 + i % 250),
                        static_cast<std::uint16_t>(1000 + i % 7));
          if (fd < 0) continue;
          if (readAll(fd) == "ok") ++ok;
          ::close(fd);
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), kConnections);
    // Every connection ends: no pcb but those in TIME-WAIT, nothing in flight.
    tun2socks::StackCounts c;
    for (int i = 0; i < 200; ++i) {
      c = tun2socks::Counts();
      if (c.tcpActive == 0 && c.inFlight == 0) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(c.tcpActive, 0u);
    EXPECT_EQ(c.inFlight, 0u);
    EXPECT_LE(c.translations, c.tcpTimeWait + kClients);
  }
  auto c = tun2socks::Counts();
  EXPECT_EQ(c.tcpActive + c.tcpTimeWait + c.tcpListen + c.tcpBound, 0u);
  EXPECT_EQ(c.udpPcbs, 0u);
  EXPECT_EQ(c.netifs, 0u);
  // Handler tasks end on their own threads; give them a moment to let go.
  std::size_t fdsAfter = 0;
  for (int i = 0; i < 50 && (fdsAfter = openFds()) != fdsBefore; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fdsAfter, fdsBefore);
}

}  // namespace
