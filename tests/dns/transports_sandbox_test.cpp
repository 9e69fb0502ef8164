// DNS over TLS (unbound), HTTPS and HTTP/3 (caddy in front of unbound),
// inside the sandbox that transports-test.sh sets up: doh.test, html.test and
// wrong.test are 127.0.0.1, the test CA is the system's trust.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>

#include "core/error.h"
#include "core/runtime.h"
#include "dns/message.h"
#include "dns/query.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct H3 : ::testing::Test {
  void SetUp() override {
    if (!std::getenv("VX_SANDBOX_HOST_NETNS")) GTEST_SKIP() << "runs inside tests/sandbox/run";
  }
  dnsq::QueryResult query(std::string url, std::string name, std::uint16_t type,
                          dnsq::QueryTimes times = {}) {
    return asio::co_spawn(core::Runtime::Get().NewStrand(),
                          dnsq::QueryByH3(core::Context::Background(), url, name, type, times),
                          asio::use_future)
        .get();
  }
};

TEST_F(H3, AnswersThroughARealHttp3Server) {
  struct Case {
    const char* url;
    const char* name;
    std::uint16_t type;
    std::vector<std::string> want;
  } cases[] = {
      {"https://doh.test:8443/dns-query", "a.test", dnsq::kTypeA, {"1.2.3.4", "1.2.3.5"}},
      {"https://127.0.0.1:8443/dns-query", "a.test.", dnsq::kTypeA, {"1.2.3.4", "1.2.3.5"}},
      {"https://doh.test:8443/dns-query", "six.test", dnsq::kTypeAAAA, {"2001:db8::1"}},
      {"https://doh.test:8443/dns-query", "missing.test", dnsq::kTypeA, {}},
  };
  for (const auto& c : cases) {
    auto r = query(c.url, c.name, c.type);
    EXPECT_FALSE(r.ec) << c.url << " " << c.name << ": " << r.ec.message();
    EXPECT_EQ(r.answers, c.want) << c.url << " " << c.name;
  }
}

TEST_F(H3, FailuresAreErrors) {
  // A certificate for other names.
  auto r = query("https://wrong.test:8443/dns-query", "a.test", dnsq::kTypeA);
  EXPECT_TRUE(r.ec);
  EXPECT_NE(r.ec.message().find("certificate"), std::string::npos) << r.ec.message();

  // The server answers 404 with a body that is no DNS message.
  r = query("https://doh.test:8443/no-such-path", "a.test", dnsq::kTypeA);
  EXPECT_EQ(r.ec, dnsq::Errc::unpack) << r.ec.message();

  // Nobody listens: the port is unreachable.
  r = query("https://doh.test:9443/dns-query", "a.test", dnsq::kTypeA);
  EXPECT_TRUE(r.ec);

  // A silent server: the handshake does not finish in time.
  asio::io_context io;
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  r = query("https://doh.test:" + std::to_string(silent.local_endpoint().port()) + "/dns-query",
            "a.test", dnsq::kTypeA, {.QueryTimeout = 300ms});
  EXPECT_TRUE(core::IsTimeout(r.ec) || r.ec.message().find("quic") != std::string::npos)
      << r.ec.message();
}

struct TlsAndHttps : H3 {
  dnsq::QueryResult tls(std::string server, std::string name, std::uint16_t type,
                        dnsq::QueryTimes t = {}) {
    return asio::co_spawn(core::Runtime::Get().NewStrand(),
                          dnsq::QueryByTls(core::Context::Background(), server, name, type, t),
                          asio::use_future)
        .get();
  }
  dnsq::QueryResult https(std::string url, std::string name, std::uint16_t type) {
    return asio::co_spawn(core::Runtime::Get().NewStrand(),
                          dnsq::QueryByHttps(core::Context::Background(), url, name, type),
                          asio::use_future)
        .get();
  }
};

TEST_F(TlsAndHttps, AnswersFromRealServers) {
  auto r = tls("127.0.0.1:853", "a.test", dnsq::kTypeA);
  EXPECT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.answers, (std::vector<std::string>{"1.2.3.4", "1.2.3.5"}));
  r = tls("127.0.0.1:853", "missing.test", dnsq::kTypeA);
  EXPECT_FALSE(r.ec) << r.ec.message();
  EXPECT_TRUE(r.answers.empty());

  for (const char* url : {"https://doh.test:8443/dns-query", "https://127.0.0.1:8443/dns-query"}) {
    r = https(url, "six.test", dnsq::kTypeAAAA);
    EXPECT_FALSE(r.ec) << url << ": " << r.ec.message();
    EXPECT_EQ(r.answers, std::vector<std::string>{"2001:db8::1"}) << url;
  }
}

TEST_F(TlsAndHttps, Failures) {
  // A 404 with an HTML body is no DNS message.
  auto r = https("https://html.test:8443/dns-query", "a.test", dnsq::kTypeA);
  EXPECT_EQ(r.ec, dnsq::Errc::unpack) << r.ec.message();
  // The certificate does not name the host.
  r = https("https://wrong.test:8443/dns-query", "a.test", dnsq::kTypeA);
  EXPECT_TRUE(r.ec);
  EXPECT_NE(r.ec.message().find("verify"), std::string::npos) << r.ec.message();
  // Nothing listens: refused at once.
  r = tls("127.0.0.1:854", "a.test", dnsq::kTypeA);
  EXPECT_EQ(r.ec, std::errc::connection_refused) << r.ec.message();
  // A server that accepts and never answers: the query's time limit.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  r = tls("127.0.0.1:" + std::to_string(silent.local_endpoint().port()), "a.test", dnsq::kTypeA,
          {.QueryTimeout = 500ms});
  EXPECT_TRUE(core::IsTimeout(r.ec)) << r.ec.message();
}

}  // namespace
