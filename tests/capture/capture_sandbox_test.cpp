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
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/resource.h>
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
#include "platform/tun.h"
#include "util/settings.h"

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

std::shared_ptr<vpn::NativeTun> makeTun(bool offload = true, std::uint32_t mtu = vpn::kTunMtu) {
  auto [ec, tun] = vpn::RegTunDev(vpn::NewGuid(), mtu, "voxtera test", "192.168.200.200",
                                  "255.255.255.0", "192.168.200.200", "8.8.8.8", {}, offload);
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

// IPv6 into the TUN as well, for the tests of both families.
void routeIpv6(const std::string& ifname) {
  shell("ip -6 addr add 2001:db8:1::1/64 dev " + ifname + " nodad 2>&1");
  shell("ip -6 route add 2001:db8::/32 dev " + ifname + " 2>&1");
}

// The stack on a fresh TUN interface with the given handlers, started as TUN
// mode starts it (its TCP path as the settings say), stopped at the end of
// the scope.
struct Running {
  std::shared_ptr<vpn::NativeTun> tun;
  Running(tun2socks::TcpHandler onTcp, tun2socks::UdpHandler onUdp) {
    tun = makeTun();
    tun2socks::SetHandlers(std::move(onTcp), std::move(onUdp));
    tun2socks::SetDevice(tun);
    EXPECT_TRUE(tun2socks::Start(tun->Mtu(), 0));
    routeIpv6(tun->InterfaceName());
  }
  ~Running() { tun2socks::Stop(); }
};

void setKernelTcp(bool kernel) {
  auto s = *util::CurrentSettings();
  s.TunKernelTcp = kernel;
  util::SetCurrentSettings(s);
}

// The TCP path of the stacks the tests start through tun2socks::Start.
struct TcpPath {
  explicit TcpPath(bool kernel) { setKernelTcp(kernel); }
  ~TcpPath() { setKernelTcp(true); }
};

// A stack made directly, with options of the test's choosing.
struct Direct {
  std::shared_ptr<vpn::NativeTun> tun;
  std::shared_ptr<iobased::Endpoint> ep;
  std::shared_ptr<tun2socks::PacketDispatcher> stack;
  explicit Direct(tun2socks::CaptureOptions opts) {
    tun = makeTun();
    if (!tun) return;
    auto [eerr, e] = iobased::Endpoint::New(tun, tun->Mtu(), 0);
    EXPECT_FALSE(eerr);
    ep = e;
    auto [serr, s] = tun2socks::OpenCapture(ep, std::move(opts));
    EXPECT_FALSE(serr) << serr.message();
    stack = s;
    routeIpv6(tun->InterfaceName());
  }
  ~Direct() {
    if (stack) stack->Close();
    if (tun) tun->Close();
    if (ep) ep->Wait();
  }
};

void raiseFdLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

tun2socks::CaptureOptions shortTimes() {
  tun2socks::CaptureOptions opts;
  opts.sweepInterval = 100ms;
  opts.natTimes.timeWait = 1s;
  opts.natTimes.resetLinger = 200ms;
  opts.natTimes.synTimeout = 5s;
  return opts;
}

// Waits until the kernel path holds no connection and no table entry.
tun2socks::CaptureCounts settle() {
  tun2socks::CaptureCounts c;
  for (int i = 0; i < 300; ++i) {
    c = tun2socks::Counts();
    if (c.natEntries == 0 && c.kernelConns == 0 && c.inFlight == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  return c;
}

asio::awaitable<void> echoUntilEof(core::ConnPtr c) {
  char buf[256];
  for (;;) {
    auto r = co_await c->Read(asio::buffer(buf));
    if (r.ec) break;
    if ((co_await c->Write(asio::buffer(buf, r.n))).ec) break;
  }
}

class CaptureSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inSandbox()) GTEST_SKIP() << "runs only inside tests/sandbox/run";
  }
};

TEST_F(CaptureSandbox, RegTunDevConfiguresAndCloseRemoves) {
  // A "physical" interface with an on-link network of each family, the
  // local source addresses on it, and no default route in main.
  shell("ip link add vxphys type veth peer name vxphys-peer 2>&1");
  shell("ip link set vxphys-peer up && ip link set vxphys up");
  shell("ip addr add 10.77.0.5/24 dev vxphys");
  shell("ip -6 addr add 2001:db8:77::5/64 dev vxphys nodad");
  dialer::SetLocalIpv4(asio::ip::make_address("10.77.0.5"));
  dialer::SetLocalIpv6(asio::ip::make_address("2001:db8:77::5"));
  auto tun = makeTun();
  dialer::SetLocalIpv4(std::nullopt);
  dialer::SetLocalIpv6(std::nullopt);
  ASSERT_TRUE(tun);
  const std::string ifname = tun->InterfaceName();
  EXPECT_EQ(ifname, "voxtera-test");
  EXPECT_EQ(tun->LUID(), ::if_nametoindex(ifname.c_str()));
  EXPECT_NE(tun->LUID(), 0u);
  EXPECT_NE(shell("ip -4 addr show dev " + ifname).find("inet 192.168.200.200/24"),
            std::string::npos);
  EXPECT_NE(shell("ip route show table 30324").find("default dev " + ifname), std::string::npos);
  EXPECT_NE(shell("ip -6 route show table 30324").find("default dev " + ifname), std::string::npos);
  for (std::string family : {"-4", "-6"}) {
    const std::string local = family == "-4" ? "10.77.0.5" : "2001:db8:77::5";
    auto rules = shell("ip " + family + " rule");
    SCOPED_TRACE(rules);
    EXPECT_NE(rules.find("30320:\tfrom " + local + " lookup main"), std::string::npos);
    EXPECT_NE(rules.find("30321:\tfrom " + local + " unreachable"), std::string::npos);
    EXPECT_NE(rules.find("30322:\tfrom all ipproto udp dport 53 lookup 30324"), std::string::npos);
    EXPECT_NE(rules.find("30322:\tfrom all ipproto tcp dport 53 lookup 30324"), std::string::npos);
    EXPECT_NE(rules.find("30323:\tfrom all lookup main suppress_prefixlength 0"),
              std::string::npos);
    EXPECT_NE(rules.find("30324:\tfrom all lookup 30324"), std::string::npos);
  }
  // Where the kernel sends each kind of packet: "tun" into the interface,
  // "phys" out of the physical one, "none" nowhere (the client's own
  // traffic without a route in main never loops into the TUN).
  struct Case {
    std::string route;
    const char* want;
  } cases[] = {
      {"203.0.113.10", "tun"},
      {"2001:db8:99::10", "tun"},
      {"10.77.0.1", "phys"},  // the local network stays direct
      {"2001:db8:77::1", "phys"},
      // DNS to a resolver on the local network, both protocols and families
      {"10.77.0.1 ipproto udp dport 53", "tun"},
      {"10.77.0.1 ipproto tcp dport 53", "tun"},
      {"2001:db8:77::1 ipproto udp dport 53", "tun"},
      {"2001:db8:77::1 ipproto tcp dport 53", "tun"},
      {"10.77.0.1 ipproto udp dport 5353", "phys"},
      // the client's own sockets, bound to the local source addresses
      {"10.77.0.1 from 10.77.0.5 ipproto udp dport 53", "phys"},
      {"2001:db8:77::1 from 2001:db8:77::5 ipproto udp dport 53", "phys"},
      {"203.0.113.10 from 10.77.0.5", "none"},
      {"2001:db8:99::10 from 2001:db8:77::5", "none"},
  };
  for (const auto& c : cases) {
    auto got = shell("ip route get " + c.route + " 2>&1");
    std::string want = c.want;
    if (want == "tun") {
      EXPECT_NE(got.find("dev " + ifname), std::string::npos) << c.route << got;
    } else if (want == "phys") {
      EXPECT_NE(got.find("dev vxphys"), std::string::npos) << c.route << got;
    } else {
      EXPECT_EQ(got.find(ifname), std::string::npos) << c.route << got;
      EXPECT_EQ(got.find("vxphys"), std::string::npos) << c.route << got;
    }
  }

  EXPECT_FALSE(tun->Close());
  EXPECT_FALSE(tun->Close());
  EXPECT_EQ(tun->LUID(), 0u);
  EXPECT_EQ(::if_nametoindex(ifname.c_str()), 0u);
  std::byte buf[64];
  EXPECT_TRUE(core::IsClosed(tun->Read(buf).second));
  EXPECT_TRUE(core::IsClosed(tun->Write(buf).second));
  for (const char* family : {"-4", "-6"}) {
    auto rules = shell(std::string("ip ") + family + " rule");
    EXPECT_EQ(rules.find("10.77.0.5"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("2001:db8:77::5"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("30324"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("suppress"), std::string::npos) << rules;
  }
  EXPECT_EQ(shell("ip -6 route show table 30324"), "");
  shell("ip link del vxphys");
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
  auto tun = makeTun(false);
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

// A program that sends with UDP_SEGMENT hands the kernel one buffer for
// several datagrams; where the device takes segmentation offload it arrives
// whole, and the flow still gets each datagram on its own, in order.
TEST_F(CaptureSandbox, SegmentedSendsArriveAsSeparateDatagrams) {
  std::mutex mu;
  std::vector<std::string> got;
  auto onUdp = [&](core::ConnPtr c) -> asio::awaitable<void> {
    for (;;) {
      c->SetReadDeadline(core::SteadyClock::now() + 2s);
      auto data = co_await readSome(c);
      if (data.empty()) break;
      std::lock_guard lock(mu);
      got.push_back(data);
    }
  };
  Running run(nullptr, onUdp);
  SockAddr to("198.51.100.7", 4433);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, to.sa(), to.len), 0);
  const int segment = 500;
  ASSERT_EQ(::setsockopt(fd, IPPROTO_UDP, 103 /* UDP_SEGMENT */, &segment, sizeof segment), 0);
  std::string buf = std::string(500, 'a') + std::string(500, 'b') + std::string(200, 'c');
  ASSERT_EQ(::send(fd, buf.data(), buf.size(), 0), static_cast<ssize_t>(buf.size()));
  ::close(fd);
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu);
      if (got.size() >= 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(got, (std::vector<std::string>{std::string(500, 'a'), std::string(500, 'b'),
                                           std::string(200, 'c')}));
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
  tun2socks::CaptureOptions opts;
  opts.maxInFlight = 2;
  opts.handlers = std::make_shared<const tun2socks::Handlers>(
      tun2socks::Handlers{.tcp = [&gate](core::ConnPtr) { return gate.Hold(); }, .udp = {}});
  auto [eerr, ep] = iobased::Endpoint::New(tun, 1500, 0);
  ASSERT_FALSE(eerr);
  auto [serr, stack] = tun2socks::OpenCapture(ep, opts);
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

// With TCP on the kernel path and UDP on the UDP path, lwIP is not opened:
// its thread would wake ten times a second for its timers, for nothing.
TEST_F(CaptureSandbox, NoLwipWhenTcpAndUdpHavePathsOfTheirOwn) {
  auto onTcp = [](core::ConnPtr c) -> asio::awaitable<void> { co_await echoUntilEof(c); };
  auto onUdp = [](core::ConnPtr c) -> asio::awaitable<void> { co_await echoUntilEof(c); };
  auto opts = shortTimes();
  opts.handlers =
      std::make_shared<const tun2socks::Handlers>(tun2socks::Handlers{.tcp = onTcp, .udp = onUdp});
  Direct d(opts);
  ASSERT_TRUE(d.stack);
  ASSERT_TRUE(d.stack->Kernel()) << "the kernel path did not open";
  int t = dial("203.0.113.5", 80);
  ASSERT_GE(t, 0);
  ASSERT_EQ(::write(t, "tcp", 3), 3);
  char buf[16];
  EXPECT_EQ(::read(t, buf, sizeof buf), 3);
  ::close(t);
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SockAddr to("203.0.113.5", 53);
  ASSERT_EQ(::sendto(u, "udp", 3, 0, to.sa(), to.len), 3);
  pollfd pu{u, POLLIN, 0};
  ASSERT_EQ(::poll(&pu, 1, 5000), 1);
  EXPECT_EQ(::recv(u, buf, sizeof buf, 0), 3);
  ::close(u);
  EXPECT_FALSE(d.stack->LwipOpen());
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

// Many short connections through each TCP path: all succeed, and afterwards
// (TIME-WAIT of the kernel path's table included) nothing is left: no
// connection, table entry, lwIP object or descriptor.
TEST_F(CaptureSandbox, NoLeaksAfterManyShortConnections) {
  constexpr int kClients = 8;
  // The runtime's reactor (its own descriptors) exists from here on.
  { asio::steady_timer warm(core::Runtime::Get().Executor()); }
  tun2socks::Counts();
  const std::pair<bool, int> paths[] = {{true, 10'000}, {false, 2'000}};
  for (const auto& [kernel, connections] : paths) {
    SCOPED_TRACE(kernel ? "kernel" : "lwip");
    const int kConnections = connections;
    const std::size_t fdsBefore = openFds();
    {
      auto opts = shortTimes();
      opts.kernelTcp = kernel;
      opts.handlers = std::make_shared<const tun2socks::Handlers>(tun2socks::Handlers{
          .tcp = [](core::ConnPtr c) { return writeText(c, "ok"); }, .udp = {}});
      Direct run(opts);
      ASSERT_TRUE(run.stack);
      std::atomic<int> ok{0};
      std::vector<std::thread> clients;
      for (int k = 0; k < kClients; ++k) {
        clients.emplace_back([k, &ok, kConnections] {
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
      // Every connection ends: nothing in flight, no lwIP pcb but those in
      // TIME-WAIT, no table entry after the table's TIME-WAIT.
      tun2socks::CaptureCounts c;
      for (int i = 0; i < 300; ++i) {
        c = tun2socks::Counts();
        if (c.tcpActive == 0 && c.inFlight == 0 && c.natEntries == 0 && c.kernelConns == 0) break;
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(c.tcpActive, 0u);
      EXPECT_EQ(c.inFlight, 0u);
      EXPECT_EQ(c.natEntries, 0u);
      EXPECT_EQ(c.kernelConns, 0u);
      EXPECT_LE(c.translations, c.tcpTimeWait + kClients);
    }
    auto c = tun2socks::Counts();
    EXPECT_EQ(c.tcpActive + c.tcpTimeWait + c.tcpListen + c.tcpBound, 0u);
    EXPECT_EQ(c.udpPcbs, 0u);
    EXPECT_EQ(c.netifs, 0u);
    // Handler tasks end on their own threads; give them a moment to let go.
    std::size_t fdsAfter = 0;
    for (int i = 0; i < 150 && (fdsAfter = openFds()) != fdsBefore; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fdsAfter, fdsBefore) << shell("ls -l /proc/" + std::to_string(::getpid()) + "/fd");
  }
}

TEST_F(CaptureSandbox, DeviceTakesTheLargeMtuAndOffloads) {
  auto tun = makeTun();
  ASSERT_TRUE(tun);
  EXPECT_EQ(tun->Mtu(), 65535u);
  EXPECT_NE(shell("ip link show dev " + tun->InterfaceName()).find("mtu 65535"), std::string::npos);
  EXPECT_EQ(tun->HeaderSize(), 10u);
  const unsigned tso = platform::kTunCsum | platform::kTunTso4 | platform::kTunTso6;
  EXPECT_EQ(tun->Offloads() & tso, tso);
  // Read with the header: a datagram the kernel left for us to checksum.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SockAddr to("192.168.200.1", 9);
  ASSERT_EQ(::sendto(fd, "x", 1, 0, to.sa(), to.len), 1);
  std::vector<std::byte> buf(70000);
  for (;;) {
    auto [n, ec] = tun->Read(buf);
    ASSERT_FALSE(ec);
    if (n > 10 && buf[10] == std::byte{0x45} && buf[19] == std::byte{17}) {
      EXPECT_EQ(n, 10u + 29u);
      break;
    }
  }
  ::close(fd);
  tun->Close();

  // Without offloads: plain packets. An MTU the kernel refuses: the next
  // smaller one it takes.
  auto plain = makeTun(false, 70000);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->HeaderSize(), 0u);
  EXPECT_EQ(plain->Offloads(), 0u);
  EXPECT_EQ(plain->Mtu(), 16384u);
}

// Stale rules of an earlier run are removed, rules and routes of others at
// the same priorities and in the same table stay.
TEST_F(CaptureSandbox, StaleRuleCleanUpKeepsForeignRules) {
  shell("ip rule add from 10.7.7.7 lookup 100 priority 30320");
  shell("ip rule add to 10.8.0.0/16 lookup main priority 30322");
  shell("ip rule add lookup 30324 priority 30323");  // a copy of an earlier layout's
  shell("ip rule add lookup 30324 priority 30324");  // a copy of ours
  shell("ip route add blackhole 10.9.0.0/16 table 30324");
  shell("ip route add blackhole default metric 7 table 30324");
  auto tun = makeTun();
  ASSERT_TRUE(tun);
  auto rules = shell("ip rule");
  EXPECT_NE(rules.find("from 10.7.7.7 lookup 100"), std::string::npos) << rules;
  EXPECT_NE(rules.find("to 10.8.0.0/16 lookup main"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("30323:\tfrom all lookup 30324"), std::string::npos) << rules;
  std::size_t copies = 0;
  for (auto at = rules.find("30324:\tfrom all lookup 30324"); at != std::string::npos;
       at = rules.find("30324:\tfrom all lookup 30324", at + 1))
    ++copies;
  EXPECT_EQ(copies, 1u) << rules;
  tun->Close();
  rules = shell("ip rule");
  EXPECT_NE(rules.find("from 10.7.7.7 lookup 100"), std::string::npos) << rules;
  EXPECT_NE(rules.find("to 10.8.0.0/16 lookup main"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("30324"), std::string::npos) << rules;
  auto routes = shell("ip route show table 30324");
  EXPECT_NE(routes.find("blackhole 10.9.0.0/16"), std::string::npos) << routes;
  EXPECT_NE(routes.find("blackhole default metric 7"), std::string::npos) << routes;
  shell("ip rule del from 10.7.7.7 lookup 100 priority 30320");
  shell("ip rule del to 10.8.0.0/16 lookup main priority 30322");
  shell("ip route flush table 30324");
}

std::string sha256Hex(SHA256_CTX& ctx) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256_Final(d, &ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Deterministic bytes that differ at every offset and between streams.
void fillStream(std::vector<char>& buf, std::uint64_t& state) {
  for (auto& c : buf) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(state >> 56);
  }
}

struct BulkResult {
  std::string handlerGot;   // sha256 of what the handler read
  std::string handlerSent;  // sha256 of what it wrote back
  std::size_t handlerBytes = 0;
};

// Reads everything up to the application's half-close, then sends as much
// back and closes.
asio::awaitable<void> bulkHandler(core::ConnPtr c, std::size_t back, BulkResult* res,
                                  std::atomic<bool>* done) {
  SHA256_CTX in;
  SHA256_Init(&in);
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto r = co_await c->Read(asio::buffer(buf));
    if (r.ec) break;
    SHA256_Update(&in, buf.data(), r.n);
    res->handlerBytes += r.n;
  }
  res->handlerGot = sha256Hex(in);
  SHA256_CTX out;
  SHA256_Init(&out);
  std::uint64_t state = 99;
  for (std::size_t sent = 0; sent < back;) {
    buf.resize(std::min<std::size_t>(1 << 16, back - sent));
    fillStream(buf, state);
    SHA256_Update(&out, buf.data(), buf.size());
    auto w = co_await c->Write(asio::buffer(buf));
    if (w.ec) break;
    sent += buf.size();
  }
  res->handlerSent = sha256Hex(out);
  *done = true;
}

// Sends `size` bytes, half-closes, reads the answer to its end; returns the
// sha256 of what it sent and of what it got.
std::pair<std::string, std::string> bulkClient(const std::string& ip, std::size_t size,
                                               std::size_t& got) {
  int fd = dial(ip, 9000, 60s);
  if (fd < 0) return {};
  SHA256_CTX sent, recv;
  SHA256_Init(&sent);
  SHA256_Init(&recv);
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      SHA256_Update(&recv, buf.data(), static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
    }
  });
  std::vector<char> buf(1 << 16);
  std::uint64_t state = 7;
  for (std::size_t done = 0; done < size;) {
    buf.resize(std::min<std::size_t>(buf.capacity(), size - done));
    fillStream(buf, state);
    SHA256_Update(&sent, buf.data(), buf.size());
    std::size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    if (off < buf.size()) break;
    done += buf.size();
  }
  ::shutdown(fd, SHUT_WR);
  reader.join();
  ::close(fd);
  return {sha256Hex(sent), sha256Hex(recv)};
}

// 64 MiB each way through the kernel path (IPv4) and a smaller amount over
// IPv6 and through the lwIP path, with a half-close in between: every byte
// arrives, in order, in both directions.
TEST_F(CaptureSandbox, BulkDataBothWaysWithHalfClose) {
  struct BulkCase {
    const char* name;
    bool kernel;
    const char* ip;
    std::size_t size;
  };
  const BulkCase cases[] = {{"kernel ipv4", true, "203.0.113.10", 64u << 20},
                            {"kernel ipv6", true, "2001:db8::10", 8u << 20},
                            {"lwip ipv4", false, "203.0.113.10", 8u << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPath path(c.kernel);
    BulkResult res;
    std::atomic<bool> done{false};
    const std::size_t size = c.size;
    auto onTcp = [&res, &done, size](core::ConnPtr conn) {
      return bulkHandler(conn, size, &res, &done);
    };
    Running run(onTcp, nullptr);
    std::size_t got = 0;
    auto [sent, recv] = bulkClient(c.ip, c.size, got);
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(done);
    EXPECT_EQ(res.handlerBytes, c.size);
    EXPECT_EQ(got, c.size);
    EXPECT_EQ(res.handlerGot, sent);
    EXPECT_EQ(res.handlerSent, recv);
  }
}

// 1,000 connections open at once, each used, then closed: all of them
// succeed, and afterwards (TIME-WAIT included) nothing is left.
TEST_F(CaptureSandbox, ThousandLongConnectionsLeaveNothingBehind) {
  raiseFdLimit();
  constexpr int kConns = 1000;
  auto opts = shortTimes();
  opts.handlers = std::make_shared<const tun2socks::Handlers>(
      tun2socks::Handlers{.tcp = echoUntilEof, .udp = {}});
  Direct d(opts);
  ASSERT_TRUE(d.stack);
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) {
    int fd = i % 4 == 3 ? dial("2001:db8::" + std::to_string(1 + i % 200), 443)
                        : dial("203.0.113." + std::to_string(1 + i % 250),
                               static_cast<std::uint16_t>(2000 + i));
    ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
    fds.push_back(fd);
  }
  for (int i = 0; i < kConns; ++i) {
    std::string msg = "conn" + std::to_string(i);
    ASSERT_EQ(::write(fds[i], msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  }
  for (int i = 0; i < kConns; ++i) {
    std::string msg = "conn" + std::to_string(i);
    char buf[64];
    ssize_t n = ::read(fds[i], buf, sizeof buf);
    ASSERT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), msg) << i;
  }
  auto c = tun2socks::Counts();
  EXPECT_EQ(c.kernelConns, static_cast<std::size_t>(kConns));
  EXPECT_EQ(c.natEntries, static_cast<std::size_t>(kConns));
  EXPECT_EQ(c.inFlight, static_cast<std::size_t>(kConns));
  for (int fd : fds) ::close(fd);
  c = settle();
  EXPECT_EQ(c.kernelConns, 0u);
  EXPECT_EQ(c.natEntries, 0u);
  EXPECT_EQ(c.inFlight, 0u);
}

// A segment of a connection the stack never saw begin (here: made up and
// sent on a raw socket) is answered with a reset at once.
TEST_F(CaptureSandbox, UnknownSegmentsGetAReset) {
  auto opts = shortTimes();
  opts.handlers = std::make_shared<const tun2socks::Handlers>(
      tun2socks::Handlers{.tcp = echoUntilEof, .udp = {}});
  Direct d(opts);
  ASSERT_TRUE(d.stack);
  int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
  ASSERT_GE(raw, 0);
  setTimeouts(raw, 5s);
  // An ACK from 192.168.200.200:45678 to 203.0.113.10:80, acknowledging
  // 0x01020304; the kernel adds the IP header.
  unsigned char seg[20] = {0xb2, 0x6e, 0, 80, 0, 0, 0, 1, 1, 2, 3, 4, 0x50, 0x10, 0xff, 0xff};
  std::uint32_t sum = 0;
  auto add = [&sum](const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  };
  const unsigned char pseudo[12] = {192, 168, 200, 200, 203, 0, 113, 10, 0, 6, 0, 20};
  add(pseudo, 12);
  add(seg, 20);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  seg[16] = static_cast<unsigned char>(~sum >> 8);
  seg[17] = static_cast<unsigned char>(~sum);
  SockAddr to("203.0.113.10", 0);
  ASSERT_EQ(::sendto(raw, seg, sizeof seg, 0, to.sa(), to.len), 20);
  bool reset = false;
  unsigned char in[1500];
  for (int i = 0; i < 20 && !reset; ++i) {
    ssize_t n = ::recv(raw, in, sizeof in, 0);
    if (n < 40) break;
    const unsigned char* t = in + (in[0] & 0xf) * 4;
    const bool fromDst = std::memcmp(in + 12, pseudo + 4, 4) == 0;
    if (fromDst && t[0] == 0 && t[1] == 80 && t[2] == 0xb2 && t[3] == 0x6e) {
      EXPECT_EQ(t[13], 0x04);                        // RST alone
      EXPECT_EQ(std::memcmp(t + 4, seg + 8, 4), 0);  // its sequence number is our ACK
      reset = true;
    }
  }
  EXPECT_TRUE(reset);
  ::close(raw);
}

}  // namespace
