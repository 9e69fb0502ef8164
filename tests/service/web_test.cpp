/*
 * Tests the web layer against the reference service started on a loopback port for each test:
 * first transport choice and header-key spelling, then TryGetClientUrl, then the local relay that
 * StartHttpServer opens in front of the API base. SetUp reads the service's listening address from
 * the JSON line it prints, and TearDown stops it. The relay tests set the API base to that
 * service, start the relay, and drive it with curl through run, checking status codes and the JSON
 * echo the service returns for each forwarded request.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/test_dir.h"
#include "core/error.h"
#include "core/runtime.h"
#include "service/web.h"
#include "tls/methods.h"
#include "util/json_file.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using service::TransportKind;

// Returns the command's standard output; stderr is captured only when the command redirects it.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// By these cases IP literals and hosts without a lowercase letter use the address transport, a
// host containing the given suffix anywhere uses CloudFront, and any other host uses Cloudflare.
TEST(Transport, ChosenByTheRequestsHost) {
  struct Case {
    const char* host;
    TransportKind want;
  } cases[] = {
      {"1.2.3.4", TransportKind::Address},
      {"1.2.3.4:8443", TransportKind::Address},
      {"[2001:db8::1]:8443", TransportKind::Address},
      {"[fe80::abcd]:443", TransportKind::Address},  // hex letters, still a literal
      {"API.EXAMPLE.COM", TransportKind::Address},   // no lowercase letter
      {"d111abcdef8.cloudfront.net", TransportKind::CloudFront},
      {"cloudfront.net.example.org", TransportKind::CloudFront},  // a substring test
      {"api.example.org:8443", TransportKind::Cloudflare},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service::ChooseTransport(c.host, "cloudfront.net"), c.want) << c.host;
  // The first letter and each letter after a hyphen become upper case and all others lower case.
  EXPECT_EQ(service::CanonicalHeaderKey("x-forwarded-FOR"), "X-Forwarded-For");
  EXPECT_EQ(service::CanonicalHeaderKey("content-type"), "Content-Type");
}

// The reference service on a loopback port, reached through the real
// address transport.
class Web : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port; the service's stdout goes to a file, from which the
  // chosen address is read.
  void SetUp() override {
    std::ofstream(dir_.file("cf.ipv4.txt")) << "13.32.0.0/15\n";
    std::string exe = std::getenv("VX_REFSERVICE");
    std::string out = dir_.file("out"), data = dir_.path();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char* argv[] = {exe.c_str(), "--data", data.c_str(), "--http", "127.0.0.1:0", nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&fa);
    // Polls up to 100 times, 20 ms apart, about two seconds in all; a partly written line fails to
    // parse and is simply read again.
    for (int i = 0; i < 100 && base_.empty(); ++i) {
      std::string line;
      util::ReadFile(out, line);
      util::Json j;
      if (!util::ParseJson(line, j) && j.contains("http"))
        base_ = "http://" + j["http"].get<std::string>() + "/";
      std::this_thread::sleep_for(20ms);
    }
    // If the service never reported an address, this stops the test.
    ASSERT_FALSE(base_.empty());
  }
  void TearDown() override {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::pair<std::error_code, std::string> get(std::string url, int attempts) {
    auto req = std::make_shared<service::HttpRequest>();
    req->Url = url;
    return asio::co_spawn(core::Runtime::Get().NewStrand(),
                          service::TryGetClientUrl(req, attempts, 5s), asio::use_future)
        .get();
  }

  TestDir dir_;
  pid_t pid_ = -1;
  std::string base_;
};

TEST_F(Web, TryGetClientUrlTakesAnyReadableBody) {
  auto [ec, body] = get(base_ + "cf.ipv4.txt", 3);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(body, "13.32.0.0/15\n");

  // A 404 that carries a body still counts as a readable answer.
  std::tie(ec, body) = get(base_ + "ipv4.txt", 3);  // a 404 with a body
  EXPECT_FALSE(ec);
  EXPECT_EQ(body, "not found");

  std::tie(ec, body) = get(base_ + "cf.ipv4.txt", 0);
  EXPECT_EQ(ec.message(), "EOF");

  // A null request fails at once with the same EOF error as zero attempts.
  auto none = asio::co_spawn(core::Runtime::Get().NewStrand(),
                             service::TryGetClientUrl(nullptr, 3, 1s), asio::use_future)
                  .get();
  EXPECT_EQ(none.first.message(), "EOF");

  // Port 1 refuses both connections, and the last failure is reported as Errc::eof.
  std::tie(ec, body) = get("http://127.0.0.1:1/x", 2);  // refused twice
  EXPECT_EQ(ec, core::Errc::eof);
}

TEST_F(Web, RelayForwardsOneRequestPerConnection) {
  service::SetApiBaseUrl(base_);
  // Three attempts of up to 5 s each per forwarded request; the relay listens on a port of its own
  // on 127.0.0.1.
  service::StartHttpServer("127.0.0.1", {.attempts = 3, .perAttempt = 5s});
  std::string relay = service::RelayBaseUrl();
  ASSERT_EQ(relay.rfind("http://127.0.0.1:", 0), 0u) << relay;

  util::Json echo;
  ASSERT_FALSE(util::ParseJson(
      run("curl -s -H 'x-dup: first' -H 'X-Dup: second' '" + relay + "a/page?q=1'"), echo));
  EXPECT_EQ(echo["target"], "/a/page?q=1");
  EXPECT_EQ(echo["headers"]["X-Dup"], "second");
  EXPECT_EQ(echo["headers"]["Host"], base_.substr(7, base_.size() - 8))
      << "the API host, not the relay's";

  // A POST keeps its method and body; the answer closes the connection.
  std::string head = run("curl -s -D - -o /dev/null --data-binary payload '" + relay + "form'");
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  ASSERT_FALSE(util::ParseJson(run("curl -s --data-binary payload '" + relay + "form'"), echo));
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], "payload");

  // Two requests on one keep-alive connection: curl has to reconnect.
  std::string verbose = run("curl -sv '" + relay + "one' '" + relay + "two' 2>&1");
  EXPECT_NE(verbose.find("Closing connection"), std::string::npos) << verbose;

  // The icon is not forwarded: the connection closes without an answer.
  EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' '" + relay + "favicon.ico?v=2'"), "000");
}

// Only the user's own browser at the relay's address is relayed: another
// site's page reaching it through a name rebound to loopback, or by a form or
// script, gets 403 and nothing reaches the service.
TEST_F(Web, RelayRefusesOtherSitesPages) {
  service::SetApiBaseUrl(base_);
  service::StartHttpServer("127.0.0.1", {.attempts = 3, .perAttempt = 5s});
  std::string relay = service::RelayBaseUrl();
  std::string self = relay.substr(7, relay.size() - 8);  // 127.0.0.1:PORT
  std::string port = self.substr(self.find(':') + 1);
  // The next port up, with 65535 wrapping to 1, so it never equals the relay's port.
  std::string other = std::to_string(std::stoi(port) == 65535 ? 1 : std::stoi(port) + 1);

  struct Case {
    const char* name;
    std::string headers;
    std::string status;
  } cases[] = {
      {"a link the user opened", "", "200"},
      {"the relay's own page", "-H 'Origin: http://" + self + "'", "200"},
      {"letter case of the origin", "-H 'Origin: HTTP://" + self + "'", "200"},
      {"rebound name", "-H 'Host: rebind.example:" + port + "'", "403"},
      {"rebound name, own origin",
       "-H 'Host: rebind.example:" + port + "' -H 'Origin: http://" + self + "'", "403"},
      {"localhost", "-H 'Host: localhost:" + port + "'", "403"},
      {"another port", "-H 'Host: 127.0.0.1:" + other + "'", "403"},
      {"no port", "-H 'Host: 127.0.0.1'", "403"},
      {"empty Host", "-H 'Host;'", "403"},
      {"no Host", "-H 'Host:' -0", "403"},
      {"another site's form", "-H 'Origin: https://site.example' -H 'Cookie: session=1'", "403"},
      {"opaque origin", "-H 'Origin: null'", "403"},
      {"own address, other scheme", "-H 'Origin: https://" + self + "'", "403"},
      {"own address, other port", "-H 'Origin: http://127.0.0.1:" + other + "'", "403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"GET", "POST"}) {
      std::string data = std::string(method) == "POST" ? "--data-binary x " : "";
      std::string out = run("curl -s -o " + dir_.file("body") + " -w '%{http_code}' " + data +
                            c.headers + " '" + relay + "form'");
      EXPECT_EQ(out, c.status) << method;
      std::string body;
      util::ReadFile(dir_.file("body"), body);
      util::Json echo;
      // Only a forwarded request returns the service's JSON echo, so a parsable body means the
      // request reached the service.
      EXPECT_EQ(!util::ParseJson(body, echo), c.status == "200") << method << ": " << body;
    }
  }
}

// What a browser may send that the relay must not forward as it stands, and
// answers it cannot pass on: each gets an answer with a body, and the relay
// keeps serving.
TEST_F(Web, RelayAnswersWhatItCannotForward) {
  service::SetApiBaseUrl(base_);
  // An address transport with a small body limit, so the service's range
  // file is "too large".
  auto small = tlsconn::NewHttp1Transport(tlsconn::AddressDial(tlsconn::Methods()), {},
                                          {.MaxBody = 32 * 1024});
  service::WebTransports transports{.Address = small.get()};
  service::StartHttpServer("127.0.0.1", {.attempts = 3, .perAttempt = 5s}, transports);
  std::string relay = service::RelayBaseUrl();
  // The service reads files when asked, so enlarging this one to 64 KiB after start makes its
  // answer exceed the transport's limit and gives 502.
  std::ofstream(dir_.file("cf.ipv4.txt")) << std::string(64 * 1024, '1');
  // 17 MiB, sent as a POST body that draws 413.
  std::ofstream(dir_.file("big.bin")) << std::string(17 << 20, 'b');
  // A 6000-byte cookie is forwarded; a 100000-byte one draws 431.
  std::string cookie(6000, 'c');
  std::string hugeCookie(100000, 'c');

  struct Case {
    const char* name;
    std::string curl;
    std::string status;
  } cases[] = {
      {"TRACE with a body", "-X TRACE --data-binary x '" + relay + "t'", "400"},
      {"browser-sized cookies", "-H 'Cookie: a=" + cookie + "' '" + relay + "c'", "200"},
      {"header fields over the limit", "-H 'Cookie: a=" + hugeCookie + "' '" + relay + "c'", "431"},
      {"body over the limit", "--data-binary @" + dir_.file("big.bin") + " '" + relay + "form'",
       "413"},
      {"absolute-form target", "--request-target 'http://127.0.0.1:1/x' '" + relay + "'", "400"},
      {"authority target", "--request-target '@127.0.0.1:1/x' '" + relay + "'", "400"},
      {"answer over the transport's limit", "'" + relay + "cf.ipv4.txt'", "502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = run("curl -s -o " + dir_.file("body") + " -w '%{http_code}' " + c.curl);
    EXPECT_EQ(out, c.status);
    std::string body;
    util::ReadFile(dir_.file("body"), body);
    // Every refusal, as well as the one forwarded answer, carries a body.
    EXPECT_FALSE(body.empty());
  }
  // Still serving.
  EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' '" + relay + "after'"), "200");
}

}  // namespace
