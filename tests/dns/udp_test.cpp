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
  asio::ip::udp::socket silent(io, {asio::ip::address_v4::loopback(), 0});
  std::string server = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto r = query(server, "a.test", 1, core::Context::Background(), {.QueryTimeout = 200ms});
  EXPECT_EQ(r.ec, core::Errc::timeout) << r.ec.message();

  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  r = query(server, "a.test", 1, ctx, {.QueryTimeout = 10s});
  canceller.join();
  EXPECT_EQ(r.ec, core::Errc::canceled) << r.ec.message();

  EXPECT_EQ(query("not-an-address", "a.test", 1).ec, core::Errc::bad_address);
}

}  // namespace
