/*
 * Tests the UDP query, the nameserver-file parser and the multi-server UDP lookup. The real
 * answers come from a local unbound peer; timeouts and cancellation use a bound socket that never
 * replies. The fixture owns a two-thread runtime, and query spawns each call on a new strand and
 * blocks on its future.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/error.h"
#include "core/runtime.h"
#include "dns/message.h"
#include "dns/query.h"
#include "dns_peer.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Udp : ::testing::Test {
  core::Runtime rt{2};
  // Defaults to a background context and the default query times; tests pass a cancelable context
  // or a shorter timeout.
  dnsq::QueryResult query(std::string server, std::string name, std::uint16_t type,
                          core::ContextPtr ctx = core::Context::Background(),
                          dnsq::QueryTimes times = {}) {
    return asio::co_spawn(rt.NewStrand(), dnsq::QueryByUdp(ctx, server, name, type, times),
                          asio::use_future)
        .get();
  }
};

TEST_F(Udp, AnswersFromARealServer) {
  UnboundPeer peer;
  ASSERT_TRUE(peer.ok());
  struct Case {
    const char* name;
    std::uint16_t type;
    std::vector<std::string> want;
  } cases[] = {
      {"a.test", dnsq::kTypeA, {"1.2.3.4", "1.2.3.5"}},
      {"a.test.", dnsq::kTypeA, {"1.2.3.4", "1.2.3.5"}},
      {"c.test", dnsq::kTypeCNAME, {"a.test."}},
      {"six.test", dnsq::kTypeAAAA, {"2001:db8::1"}},
      {"a.test", dnsq::kTypeAAAA, {}},
      {"missing.test", dnsq::kTypeA, {}},  // NXDOMAIN is an empty success
      {"a.test", 16, {}},                  // other types give no texts
  };
  for (const auto& c : cases) {
    auto r = query(peer.server(), c.name, c.type);
    EXPECT_FALSE(r.ec) << c.name << ": " << r.ec.message();
    auto got = r.answers;
    EXPECT_EQ(got, c.want) << c.name << " type " << c.type;
  }
}

TEST_F(Udp, SilentServerTimesOutAndCancelStopsTheWait) {
  asio::io_context io;
  // The socket is bound and never read, so queries to it get no reply and no refusal.
  asio::ip::udp::socket silent(io, {asio::ip::address_v4::loopback(), 0});
  std::string server = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  // With a 200ms limit and no reply, the result is a timeout.
  auto r = query(server, "a.test", 1, core::Context::Background(), {.QueryTimeout = 200ms});
  EXPECT_EQ(r.ec, core::Errc::timeout) << r.ec.message();

  // The canceller fires after 100ms, well before the 10s limit, so the error is canceled and not
  // timeout.
  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  r = query(server, "a.test", 1, ctx, {.QueryTimeout = 10s});
  canceller.join();
  EXPECT_EQ(r.ec, core::Errc::canceled) << r.ec.message();

  // An unparsable server string fails with bad_address.
  EXPECT_EQ(query("not-an-address", "a.test", 1).ec, core::Errc::bad_address);
}

TEST(Nameservers, ReadAsTheSystemResolverReadsThem) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"nameserver 10.0.0.1\n", {"10.0.0.1:53"}},
      {"# comment\nsearch example.test\n  nameserver\t8.8.8.8  # trailing\r\n", {"8.8.8.8:53"}},
      {"nameserver 2001:db8::53\nnameserver 1.1.1.1", {"[2001:db8::53]:53", "1.1.1.1:53"}},
      {"nameserver a.b.c\nnameserver\nnameservers 1.2.3.4\n", {}},
      {"nameserver 1.1.1.1\nnameserver 1.1.1.2\nnameserver 1.1.1.3\nnameserver 1.1.1.4\n",
       {"1.1.1.1:53", "1.1.1.2:53", "1.1.1.3:53"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dnsq::ParseNameservers(c.text), c.want) << c.text;
}

TEST_F(Udp, LookupTakesTheFirstServerThatAnswers) {
  UnboundPeer peer;
  ASSERT_TRUE(peer.ok());
  asio::io_context io;
  asio::ip::udp::socket silent(io, {asio::ip::address_v4::loopback(), 0});
  std::string quiet = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  // Each query gets 200ms, so passing over the silent server costs about that much.
  auto lookup = [&](std::vector<std::string> servers, std::string name) {
    return asio::co_spawn(rt.NewStrand(),
                          dnsq::LookupByUdp(core::Context::Background(), servers, name,
                                            {.QueryTimeout = 200ms}),
                          asio::use_future)
        .get();
  };
  auto text = [](const std::vector<asio::ip::address>& ips) {
    std::vector<std::string> out;
    for (const auto& ip : ips) out.push_back(ip.to_string());
    return out;
  };
  // A silent server is passed over; A records come before AAAA records.
  auto [ec, ips] = lookup({quiet, peer.server()}, "a.test");
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(text(ips), (std::vector<std::string>{"1.2.3.4", "1.2.3.5"}));
  std::tie(ec, ips) = lookup({peer.server()}, "six.test");
  EXPECT_EQ(text(ips), std::vector<std::string>{"2001:db8::1"});
  // A name that does not exist is an answer: the next server is not asked.
  std::tie(ec, ips) = lookup({peer.server(), quiet}, "missing.test");
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(ips.empty());
  // Nobody answers: the last error.
  std::tie(ec, ips) = lookup({quiet}, "a.test");
  // With only the silent server, its timeout is what the lookup returns.
  EXPECT_EQ(ec, core::Errc::timeout) << ec.message();
  std::tie(ec, ips) = lookup({}, "a.test");
  // An empty server list is an error.
  EXPECT_TRUE(ec);
}

}  // namespace
