// The client's DNS transports and resolver against the reference service's
// responders (and caddy's HTTP/3 in front of them) on the resolver addresses,
// inside the sandbox that responders-test.sh sets up. kdig asks the same
// responders as a third party.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>

#include "core/runtime.h"
#include "dns/doh.h"
#include "dns/message.h"
#include "dns/query.h"
#include "dns/resolver.h"
#include "util/json_file.h"
#include "util/log.h"

namespace {

namespace asio = boost::asio;

// Uses the process-wide runtime, since this file has no fixture that owns one.
template <typename T>
T run(asio::awaitable<T> aw) {
  return asio::co_spawn(core::Runtime::Get().NewStrand(), std::move(aw), asio::use_future).get();
}

// Collects only stdout and ignores the exit status, so callers compare the printed text.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct Responders : ::testing::Test {
  void SetUp() override {
    // Skips unless both variables are set, so the test only runs inside the sandbox.
    if (!std::getenv("VX_DNS_WORK") || !std::getenv("VX_SANDBOX_HOST_NETNS")) GTEST_SKIP();
  }
};

TEST_F(Responders, EveryTransportAndKdigAgree) {
  // Only the addresses are expected. The CNAME line that kdig prints below is not among the
  // transports' answers.
  const std::vector<std::string> chain{"192.0.2.1", "192.0.2.2"};
  auto ctx = core::Context::Background();
  struct Case {
    const char* via;
    std::string server;
  } cases[] = {
      {"udp", "1.12.12.12:53"},
      {"tls", "77.88.8.1:853"},
      {"https", "https://9.9.9.9/dns-query"},
      {"h3", "https://223.6.6.6/dns-query"},
  };
  // Exactly one of the four ifs matches each via, so r always holds that transport's result.
  for (const auto& c : cases) {
    dnsq::QueryResult r;
    std::string via = c.via;
    if (via == "udp") r = run(dnsq::QueryByUdp(ctx, c.server, "www.example.test", dnsq::kTypeA));
    if (via == "tls") r = run(dnsq::QueryByTls(ctx, c.server, "www.example.test", dnsq::kTypeA));
    if (via == "https")
      r = run(dnsq::QueryByHttps(ctx, c.server, "www.example.test", dnsq::kTypeA));
    if (via == "h3") r = run(dnsq::QueryByH3(ctx, c.server, "www.example.test", dnsq::kTypeA));
    EXPECT_FALSE(r.ec) << via << ": " << r.ec.message();
    EXPECT_EQ(r.answers, chain) << via;
  }
  std::string ca = std::string(std::getenv("VX_DNS_WORK")) + "/ca/ca.pem";
  // kdig +short prints the CNAME target before the addresses; the client transports drop it.
  EXPECT_EQ(sh("kdig +short @1.12.12.12 www.example.test A"),
            "edge.example.test.\n192.0.2.1\n192.0.2.2\n");
  EXPECT_EQ(sh("kdig +short +tls-ca=" + ca + " @77.88.8.1 six.example.test AAAA"), "2001:db8::6\n");
  EXPECT_EQ(sh("kdig +short +https +tls-ca=" + ca + " @9.9.9.9 six.example.test AAAA"),
            "2001:db8::6\n");
}

TEST_F(Responders, PublicResolverRaceAndServerChoice) {
  // Only some of the 47 resolvers exist here; the others are unreachable.
  auto target = run(doh::GetByHttps("www.example.test", dnsq::kTypeCNAME));
  EXPECT_EQ(target, "edge.example.test.");

  resolver::Resolver r(core::Runtime::Get().Executor());
  // Two groups and a probe name; the test expects two servers to be kept.
  run(r.initDns({"3https://223.6.6.6/dns-query"},
                {"0https://1.12.12.12/dns-query", "0https://120.53.53.53/dns-query"},
                "www.qq.com"));
  EXPECT_EQ(r.DnsServers().size(), 2u);
  auto h = run(r.GetIpByHost("www.example.test"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Get()->Ips.size(), 2u);

  // Every entry here fails, so the list is empty and later lookups give null.
  resolver::Resolver none(core::Runtime::Get().Executor());
  run(none.initDns({"0https://223.5.5.9/dns-query"}, {"2120.53.53.9:53"}, "www.qq.com"));
  EXPECT_TRUE(none.DnsServers().empty());
  EXPECT_EQ(run(none.GetIpByHost("www.example.test")), nullptr);
}

// The faster group comes first in the server list, whichever it is.
TEST_F(Responders, FasterGroupFirst) {
  const std::string slow = "0https://223.5.5.5/dns-query", fast = "0https://1.12.12.12/dns-query";
  // Runs both orders, so the result cannot come from argument position alone.
  for (bool slowFirst : {true, false}) {
    resolver::Resolver r(core::Runtime::Get().Executor());
    std::vector<std::string> a{slowFirst ? slow : fast}, b{slowFirst ? fast : slow};
    run(r.initDns(a, b, "www.qq.com"));
    EXPECT_EQ(r.DnsServers(), (std::vector<std::string>{fast, slow})) << slowFirst;
  }
}

}  // namespace
