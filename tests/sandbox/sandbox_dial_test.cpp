// The dialer in the sandboxed Internet. dial-test.sh runs this program through
// tests/sandbox/run with 104.16.0.0/13 and 2606:4700::/32 made local, a hosts
// file that names edge.sandbox.test 104.16.5.7, and a test CA as the system
// bundle. Started any other way, every test skips: its listeners bind port 443
// and it dials public addresses, which must never happen on the host.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/runtime.h"
#include "dialer/dialer.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Long enough never to cut a loopback dial short; an unreachable address
// fails at once, without waiting for it.
constexpr auto kDialTimeout = 10s;
constexpr const char* kEdgeName = "edge.sandbox.test";
constexpr const char* kEdgeIp = "104.16.5.7";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ownNetNs() {
  char buf[128];
  ssize_t n = ::readlink("/proc/self/ns/net", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

template <typename T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(core::Runtime::Get().NewStrand(), std::move(task), asio::use_future).get();
}

asio::awaitable<core::IoResult> writeText(core::ConnPtr c, std::string text) {
  co_return co_await c->Write(asio::buffer(text));
}

// Reads until `n` bytes arrived or the stream failed.
asio::awaitable<std::pair<std::error_code, std::string>> readExactly(core::ConnPtr c,
                                                                     std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await c->Read(asio::buffer(out.data() + got, n - got));
    if (r.ec) co_return std::pair{r.ec, out.substr(0, got)};
    got += r.n;
  }
  co_return std::pair{std::error_code(), out};
}

// A plain listener on port 443 of every address of one family, accepted from
// synchronously: a dial that succeeded is already in its backlog.
class Listener443 {
 public:
  explicit Listener443(bool v6) : acceptor_(io_) {
    tcp::endpoint at(v6 ? tcp::v6() : tcp::v4(), 443);
    acceptor_.open(at.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Otherwise [::]:443 would also take IPv4 and clash with an IPv4 listener.
    if (v6) acceptor_.set_option(asio::ip::v6_only(true));
    acceptor_.bind(at);
    acceptor_.listen();
  }
  tcp::socket Accept() { return acceptor_.accept(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // `run` exports the namespace it was started from. /proc/1/ns/net is no
    // reference: on some machines it is unreadable even to root.
    const char* host = std::getenv("VX_SANDBOX_HOST_NETNS");
    if (host == nullptr || *host == '\0') GTEST_SKIP() << "not started by tests/sandbox/run";
    // Started by `run` yet still in the host's namespace: the sandbox is
    // broken. Failing here also keeps the test body from running.
    auto own = ownNetNs();
    ASSERT_FALSE(own.empty() || own == host) << "not in a private network namespace: " << own;
  }

  // The connection `conn`, dialed to `dialed`:443, is the one `listener`
  // accepts, and bytes pass both ways.
  static void expectConnectedTo(Listener443& listener, const core::ConnPtr& conn,
                                const asio::ip::address& dialed) {
    tcp::socket peer = listener.Accept();
    EXPECT_EQ(peer.local_endpoint().address(), dialed);
    EXPECT_EQ(conn->RemoteAddr().ip, dialed);
    EXPECT_EQ(conn->RemoteAddr().port, 443);

    const std::string hello = "ClientHello, or so";
    auto w = run(writeText(conn, hello));
    ASSERT_FALSE(w.ec) << w.ec.message();
    std::string got(hello.size(), '\0');
    asio::read(peer, asio::buffer(got));
    EXPECT_EQ(got, hello);

    const std::string reply = "ServerHello back";
    asio::write(peer, asio::buffer(reply));
    auto [ec, back] = run(readExactly(conn, reply.size()));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(back, reply);
    conn->Close();
  }
};

TEST_F(Sandbox, OnlyLoopbackIsUp) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  bool sawLoopback = false;
  for (auto* i = list; i != nullptr; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    EXPECT_NE(i->ifa_flags & IFF_LOOPBACK, 0u) << i->ifa_name << " is up";
    sawLoopback = true;
  }
  ::freeifaddrs(list);
  EXPECT_TRUE(sawLoopback);
}

TEST_F(Sandbox, AddressesInLocalRangesReachAListenerOnTheWildcard) {
  // Both ends of the ranges and an address inside: the routes cover whole
  // ranges, not single addresses.
  const char* cases[] = {kEdgeIp, "104.16.0.1", "104.23.255.254", "2606:4700::6810:507",
                         "2606:4700:ffff:ffff:ffff:ffff:ffff:fffe"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto ip = asio::ip::make_address(text);
    Listener443 listener(ip.is_v6());
    auto [ec, conn] =
        run(dialer::DialTcpByIp(core::Context::Background(), ip, "443", kDialTimeout));
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(conn);
    expectConnectedTo(listener, conn, ip);
  }
}

TEST_F(Sandbox, AddressesOutsideLocalRangesAreUnreachable) {
  // Just outside each range, and addresses nowhere near one. A listener on the
  // wildcard shows that "unreachable" is routing, not an absent server.
  Listener443 v4(false), v6(true);
  const char* cases[] = {"8.9.10.11", "104.15.255.255", "104.24.0.1",
                         "8.8.8.8",   "2606:4701::1",   "2001:db8::1"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto [ec, conn] = run(dialer::DialTcpByIp(core::Context::Background(),
                                              asio::ip::make_address(text), "443", kDialTimeout));
    ASSERT_TRUE(ec);
    EXPECT_TRUE(core::IsUnreachable(ec)) << ec.message();
    EXPECT_FALSE(conn);
  }
}

TEST_F(Sandbox, NameFromTheHostsFileReachesTheListener) {
  Listener443 listener(false);
  auto [ec, conn] = run(dialer::DialTcpByAddr(core::Context::Background(),
                                              std::string(kEdgeName) + ":443", kDialTimeout));
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(conn);
  expectConnectedTo(listener, conn, asio::ip::make_address(kEdgeIp));
}

TEST_F(Sandbox, SystemFilesAreTheOnesGivenToRun) {
  struct Case {
    const char* path;
    const char* env;
  };
  const Case cases[] = {
      {"/etc/ssl/certs/ca-certificates.crt", "VX_SANDBOX_CA"},
      {"/etc/hosts", "VX_SANDBOX_HOSTS"},
      {"/etc/resolv.conf", "VX_SANDBOX_RESOLV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const char* given = std::getenv(c.env);
    ASSERT_NE(given, nullptr) << c.env << " is not set";
    auto want = readFile(given);
    ASSERT_FALSE(want.empty()) << given << " is empty or unreadable";
    EXPECT_EQ(readFile(c.path), want);
  }
}

}  // namespace

namespace {

// Dials leave from the local source addresses when they are set; loopback
// never binds.
TEST_F(Sandbox, DialsBindTheLocalSourceAddresses) {
  // IPv6 does not bind addresses that are only routed as local: give lo this one.
  ASSERT_EQ(std::system("ip -6 addr add 2606:4700::9/128 dev lo nodad 2>/dev/null || "
                        "ip -6 addr show dev lo | grep -q 2606:4700::9"),
            0);
  dialer::SetLocalIpv4(asio::ip::make_address("104.16.0.9"));
  dialer::SetLocalIpv6(asio::ip::make_address("2606:4700::9"));
  struct Case {
    const char* dialed;
    const char* listenerSees;
    const char* source;
  } cases[] = {
      {kEdgeIp, kEdgeIp, "104.16.0.9"},
      {"::ffff:104.16.5.7", kEdgeIp, "104.16.0.9"},
      {"2606:4700::6810:507", "2606:4700::6810:507", "2606:4700::9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialed);
    auto ip = asio::ip::make_address(c.dialed);
    auto seen = asio::ip::make_address(c.listenerSees);
    Listener443 listener(seen.is_v6());
    auto [ec, conn] =
        run(dialer::DialTcpByIp(core::Context::Background(), ip, "443", kDialTimeout));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(conn->LocalAddr().ip.to_string(), c.source);
    EXPECT_EQ(conn->RemoteAddr().String(), core::JoinHostPort(c.listenerSees, "443"));
    tcp::socket peer = listener.Accept();
    EXPECT_EQ(peer.remote_endpoint().address().to_string(), c.source);
    conn->Close();
  }
  dialer::SetLocalIpv4(std::nullopt);
  dialer::SetLocalIpv6(std::nullopt);
}

TEST_F(Sandbox, UnknownNameFailsWithTheResolversError) {
  auto [ec, conn] = run(
      dialer::DialTcpByAddr(core::Context::Background(), "missing.sandbox.test:443", kDialTimeout));
  EXPECT_TRUE(ec);
  EXPECT_FALSE(conn);
}

}  // namespace
