/*
 * Exercises the TCP and UDP dialer against loopback listeners. It covers the bind-address rule and
 * the address text helpers, socket options and reset-on-close, and refusal, timeout and
 * cancellation of one attempt. It also covers ordered tries over several addresses, host:port
 * dialing, and independence from a saturated blocking pool. The fixture runs each dial as a
 * coroutine on a strand of a two-thread runtime. The test thread blocks on its future. Sockets the
 * test owns live on a separate io_context that is never run, so they are only used synchronously.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "core/error.h"
#include "core/runtime.h"
#include "dialer/dialer.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using asio::ip::make_address;

// Restores the local addresses after a test changes them.
struct LocalAddrs {
  // A null text clears that family's local address instead of setting it.
  LocalAddrs(const char* v4, const char* v6) {
    dialer::SetLocalIpv4(v4 ? std::optional(make_address(v4)) : std::nullopt);
    dialer::SetLocalIpv6(v6 ? std::optional(make_address(v6)) : std::nullopt);
  }
  // Both families are cleared on destruction, so a nested instance also resets the values an outer
  // one set.
  ~LocalAddrs() {
    dialer::SetLocalIpv4(std::nullopt);
    dialer::SetLocalIpv6(std::nullopt);
  }
};

struct Fixture : ::testing::Test {
  core::Runtime rt{2};
  asio::io_context plain;

  template <typename T>
  T run(asio::awaitable<T> aw) {
    // Blocks the test thread until the coroutine finishes on a fresh strand of the runtime.
    return asio::co_spawn(rt.NewStrand(), std::move(aw), asio::use_future).get();
  }
  template <typename T>
  std::future<T> start(asio::awaitable<T> aw) {
    // Returns at once so the test can act (for example, cancel) while the dial is still running.
    return asio::co_spawn(rt.NewStrand(), std::move(aw), asio::use_future);
  }
  // A listener whose accept queue is full: further connection attempts hang.
  std::unique_ptr<tcp::acceptor> fullListener(std::vector<tcp::socket>& fillers) {
    auto acc = std::make_unique<tcp::acceptor>(plain);
    acc->open(tcp::v4());
    acc->bind({make_address("127.0.0.1"), 0});
    // With a backlog of zero, the two connects below are enough to fill the accept queue.
    acc->listen(0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(acc->local_endpoint().port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 2; ++i) {
      // Non-blocking so the connect returns at once instead of waiting for the handshake. The fd
      // is then owned by a socket in fillers, which keeps the queue full for the test's lifetime.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.emplace_back(plain, tcp::v4(), fd);
    }
    // Gives the two handshakes time to complete and occupy the queue before the listener is used.
    std::this_thread::sleep_for(50ms);
    return acc;
  }
};

TEST(Dialer, BindAddressByDestination) {
  // Loopback destinations, including the IPv4-mapped form, are never bound. Other destinations get
  // the local address of their family, and a mapped IPv4 counts as IPv4.
  LocalAddrs local("192.0.2.10", "2001:db8::10");
  struct Case {
    const char* dst;
    const char* bind;  // nullptr: no binding
  } cases[] = {
      {"127.0.0.1", nullptr},           {"::1", nullptr},
      {"::ffff:127.0.0.1", nullptr},    {"1.2.3.4", "192.0.2.10"},
      {"::ffff:1.2.3.4", "192.0.2.10"}, {"2001:db8::1", "2001:db8::10"},
  };
  for (const auto& c : cases) {
    auto got = dialer::BindAddressFor(make_address(c.dst));
    if (c.bind) {
      ASSERT_TRUE(got.has_value()) << c.dst;
      EXPECT_EQ(got->to_string(), c.bind) << c.dst;
    } else {
      EXPECT_FALSE(got.has_value()) << c.dst;
    }
  }
  // Clearing both addresses means no destination gets a binding.
  LocalAddrs none(nullptr, nullptr);
  EXPECT_FALSE(dialer::BindAddressFor(make_address("1.2.3.4")).has_value());
}

TEST(Dialer, AddressTexts) {
  EXPECT_EQ(dialer::IpText(make_address("::ffff:1.2.3.4")), "1.2.3.4");
  // The IPv6 text is the compressed form, and a mapped IPv4 prints as plain dotted IPv4.
  // JoinHostPort brackets only the IPv6 host.
  EXPECT_EQ(dialer::IpText(make_address("2001:0db8:0:0:0:0:0:1")), "2001:db8::1");
  EXPECT_EQ(core::JoinHostPort(dialer::IpText(make_address("2001:db8::1")), "443"),
            "[2001:db8::1]:443");
  EXPECT_EQ(core::JoinHostPort("1.2.3.4", "443"), "1.2.3.4:443");
}

TEST(Dialer, SplitHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"example.org:443", true, "example.org", "443"},
      {"[2001:db8::1]:443", true, "2001:db8::1", "443"},
      {"1.2.3.4:80", true, "1.2.3.4", "80"},
      {":80", true, "", "80"},
      {"example.org", false, "", ""},
      {"2001:db8::1:443", false, "", ""},
      {"[2001:db8::1]", false, "", ""},
      {"[::1]x:80", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    auto ec = dialer::SplitHostPort(c.in, host, port);
    EXPECT_EQ(!ec, c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    } else {
      EXPECT_EQ(ec, core::Errc::bad_address) << c.in;
    }
  }
}

TEST_F(Fixture, ConnectionHasKeepAliveOffNoDelayOnAndCloseResetsThePeer) {
  LocalAddrs local("192.0.2.10", "2001:db8::10");  // loopback ignores them
  auto keepAlive = [](int fd) {
    int ka = -1;
    socklen_t len = sizeof ka;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &ka, &len), 0);
    return ka;
  };
  // A new socket has keep-alive off already, so turn it on first to see the
  // preparation every dial goes through turn it off.
  tcp::socket probe(plain, tcp::v4());
  probe.set_option(asio::socket_base::keep_alive(true));
  ASSERT_EQ(keepAlive(probe.native_handle()), 1);
  // PrepareSocket returns an error code, so false means success.
  ASSERT_FALSE(dialer::PrepareSocket(probe, make_address("127.0.0.1")));
  EXPECT_EQ(keepAlive(probe.native_handle()), 0);

  tcp::acceptor acc(plain, {make_address("127.0.0.1"), 0});
  auto port = std::to_string(acc.local_endpoint().port());
  auto [ec, conn] = run(
      dialer::DialTcpByIp(core::Context::Background(), make_address("::ffff:127.0.0.1"), port, 2s));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(conn->RemoteAddr().String(), "127.0.0.1:" + port);
  EXPECT_EQ(conn->LocalAddr().ip.to_string(), "127.0.0.1");
  EXPECT_EQ(keepAlive(conn->NativeHandle()), 0);
  int noDelay = -1;
  socklen_t len = sizeof noDelay;
  EXPECT_EQ(::getsockopt(conn->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
  EXPECT_EQ(noDelay, 1);

  tcp::socket peer(plain);
  acc.accept(peer);
  conn->Close();
  char c;
  boost::system::error_code rec;
  // Close must abort the connection, so the peer's read fails with a reset instead of seeing
  // end-of-file.
  peer.read_some(asio::buffer(&c, 1), rec);
  EXPECT_EQ(rec, asio::error::connection_reset) << rec.message();
}

TEST_F(Fixture, RefusedAndBadPort) {
  tcp::acceptor acc(plain, {make_address("127.0.0.1"), 0});
  auto port = std::to_string(acc.local_endpoint().port());
  // Closing the listener leaves the port with nothing listening, so the connect is refused.
  acc.close();
  auto [ec, conn] =
      run(dialer::DialTcpByIp(core::Context::Background(), make_address("127.0.0.1"), port, 2s));
  EXPECT_EQ(ec, std::errc::connection_refused) << ec.message();
  auto [ec2, conn2] =
      run(dialer::DialTcpByIp(core::Context::Background(), make_address("127.0.0.1"), "http", 2s));
  EXPECT_TRUE(ec2);
}

TEST_F(Fixture, TimeoutAndContextBoundAnAttempt) {
  std::vector<tcp::socket> fillers;
  auto acc = fullListener(fillers);
  auto ip = acc->local_endpoint().address();
  auto port = std::to_string(acc->local_endpoint().port());

  // Its own timeout.
  auto [ec1, c1] = run(dialer::DialTcpByIp(core::Context::Background(), ip, port, 200ms));
  // The attempt's own timeout reports Errc::timeout, distinct from the context's deadline_exceeded
  // below.
  EXPECT_EQ(ec1, core::Errc::timeout) << ec1.message();

  // Timeout 0: only the context's deadline bounds it.
  auto ctx = core::Context::WithTimeout(core::Context::Background(), 300ms);
  auto [ec2, c2] = run(dialer::DialTcpByIp(ctx, ip, port, 0s));
  EXPECT_EQ(ec2, core::Errc::deadline_exceeded) << ec2.message();
  EXPECT_TRUE(core::IsTimeout(ec2));

  // Cancelled from another thread while connecting.
  auto cancel = core::Context::WithCancel(core::Context::Background());
  auto pending = start(dialer::DialTcpByIp(cancel, ip, port, 0s));
  // Still pending after 100ms proves the connect really hangs before the cancel is sent from this
  // thread.
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  cancel->Cancel();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get().first, core::Errc::canceled);
}

TEST_F(Fixture, AddressesAreTriedInOrderAndTheFirstConnectionWins) {
  tcp::acceptor acc(plain, {make_address("127.0.0.4"), 0});
  auto port = std::to_string(acc.local_endpoint().port());
  std::vector<asio::ip::address> ips{make_address("127.0.0.2"), make_address("127.0.0.3"),
                                     make_address("127.0.0.4")};
  auto [ec, conn] = run(dialer::DialTcpByIps(core::Context::Background(), ips, port, 2s));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(conn->RemoteAddr().String(), "127.0.0.4:" + port);

  // All refuse: the last error.
  acc.close();
  auto [ec2, c2] = run(dialer::DialTcpByIps(core::Context::Background(), ips, port, 2s));
  // When every address fails, the result is the error of the last one tried.
  EXPECT_EQ(ec2, std::errc::connection_refused);
}

TEST_F(Fixture, CancelledContextStopsBeforeTheNextAddress) {
  std::vector<tcp::socket> fillers;
  auto hang = fullListener(fillers);
  tcp::acceptor good(plain, {make_address("127.0.0.5"), hang->local_endpoint().port()});
  good.non_blocking(true);
  auto port = std::to_string(hang->local_endpoint().port());
  std::vector<asio::ip::address> ips{make_address("127.0.0.1"), make_address("127.0.0.5")};
  auto ctx = core::Context::WithCancel(core::Context::Background());
  // The 10s timeout is long enough that only the cancel can end the hanging first attempt.
  auto pending = start(dialer::DialTcpByIps(ctx, ips, port, 10s));
  std::this_thread::sleep_for(100ms);
  ctx->Cancel();
  auto [ec, conn] = pending.get();
  EXPECT_EQ(ec, core::Errc::canceled);
  tcp::socket s(plain);
  boost::system::error_code aec;
  good.accept(s, aec);
  // would_block means no connection ever reached the good listener.
  EXPECT_EQ(aec, asio::error::would_block) << "the second address was never dialed";
}

TEST_F(Fixture, DialTcpByAddrResolvesAndSplits) {
  tcp::acceptor acc(plain, {make_address("127.0.0.1"), 0});
  auto port = std::to_string(acc.local_endpoint().port());
  auto [ec, conn] =
      run(dialer::DialTcpByAddr(core::Context::Background(), "127.0.0.1:" + port, 2s));
  ASSERT_FALSE(ec) << ec.message();
  auto [ec2, c2] = run(dialer::DialTcpByAddr(core::Context::Background(), "localhost", 2s));
  // Without a port, the address fails to split and no resolution or dial happens.
  EXPECT_EQ(ec2, core::Errc::bad_address);
}

// Dials do not wait for the shared blocking pool: with every one of its
// threads busy, literals and names (from /etc/hosts) still connect.
TEST_F(Fixture, DialsDoNotWaitForTheBlockingPool) {
  tcp::acceptor acc(plain, {make_address("127.0.0.1"), 0});
  auto port = std::to_string(acc.local_endpoint().port());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 16; ++i)
    asio::post(core::Runtime::Get().Blocking(), [released] { released.wait(); });
  for (std::string host : {"127.0.0.1", "[::ffff:127.0.0.1]", "localhost"}) {
    SCOPED_TRACE(host);
    std::string addr = host + ":" + port;  // the dial keeps a view of it
    auto pending = start(dialer::DialTcpByAddr(core::Context::Background(), addr, 5s));
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    auto [ec, conn] = pending.get();
    EXPECT_FALSE(ec) << ec.message();
  }
  // A lookup for a context that is already done is not started.
  auto done = core::Context::WithCancel(core::Context::Background());
  done->Cancel();
  EXPECT_EQ(run(dialer::DialTcpByAddr(done, "localhost:" + port, 5s)).first, core::Errc::canceled);
  // Unblocks the parked pool tasks so the runtime's threads can finish.
  release.set_value();
}

TEST_F(Fixture, PacketConnBindsTheLocalIpv4) {
  {
    // With no local IPv4 set, the socket binds the wildcard address on an ephemeral port. The
    // inner scope lets the names be reused below.
    auto [ec, sock] = dialer::GetPacketConnV4(rt.Executor());
    ASSERT_FALSE(ec);
    EXPECT_EQ(sock.local_endpoint().address().to_string(), "0.0.0.0");
    EXPECT_NE(sock.local_endpoint().port(), 0);
  }
  LocalAddrs local("127.0.0.1", nullptr);
  auto [ec, sock] = dialer::GetPacketConnV4(rt.Executor());
  ASSERT_FALSE(ec);
  EXPECT_EQ(sock.local_endpoint().address().to_string(), "127.0.0.1");
}

}  // namespace
