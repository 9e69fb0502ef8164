// The reference service's API host and DNS responders, asked with curl and
// kdig: plain HTTP and UDP, HTTPS (HTTP/2 and HTTP/1.1), DNS over HTTPS and
// DNS over TLS with a certificate from a throw-away CA.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include "common/test_dir.h"

#include "core/runtime.h"
#include "dns/message.h"
#include "dns/query.h"
#include "rules/china.h"
#include "util/json_file.h"

namespace {

// Returns everything the command wrote to stdout. The exit status is discarded, so callers judge
// by output alone.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Writes a data directory, a zone file and a throw-away CA, spawns the binary named by
// VX_REFSERVICE with every listener on port 0, and learns the chosen addresses from the child's
// stdout.
class RefService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("data/version"));
    // One CIDR line, served back verbatim by ServesTheApiEndpoints.
    std::ofstream(dir_.file("data/cf.ipv4.txt")) << "13.32.0.0/15\n";
    std::ofstream(dir_.file("data/version/windows_vpn_v.json"))
        << R"({"version":"20.0.99","text":"new","url":"u"})";
    // Each zone line is name, type, value, and a "#" line is a comment. www is a CNAME to edge,
    // which holds two A records.
    std::ofstream(dir_.file("zone")) << "# the test zone\n"
                                     << "www.example.test CNAME edge.example.test\n"
                                     << "edge.example.test A 192.0.2.1\n"
                                     << "edge.example.test A 192.0.2.2\n"
                                     << "six.example.test AAAA 2001:db8::6\n";
    // A single-row table; after the zlib download is decoded, its last field is checked as C == 9.
    std::ofstream(dir_.file("data/china.6.json"))
        << R"([["42540528726795050063891204319802818560","42540528726795050063891204319802818815","9"]])";
    // A CA and a leaf for the name and the loopback address.
    ASSERT_EQ(std::system((std::string(VX_SOURCE_DIR) + "/tests/sandbox/make-ca '" +
                           dir_.file("ca") + "' leaf refservice.test 127.0.0.1 >/dev/null 2>&1")
                              .c_str()),
              0);
    ca_ = dir_.file("ca/ca.pem");
    std::string exe = std::getenv("VX_REFSERVICE");
    std::string out = dir_.file("out");
    std::string data = dir_.file("data");
    std::string cert = dir_.file("ca/leaf.pem");
    std::string key = dir_.file("ca/leaf.key");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout (fd 1) goes to the out file, which the loop below reads for listener
    // addresses.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string zone = dir_.file("zone");
    const char* argv[] = {exe.c_str(),  "--data",      data.c_str(), "--http",      "127.0.0.1:0",
                          "--zone",     zone.c_str(),  "--dns-udp",  "127.0.0.1:0", "--cert",
                          cert.c_str(), "--key",       key.c_str(),  "--https",     "127.0.0.1:0",
                          "--dns-tls",  "127.0.0.1:0", nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&fa);
    // One line per listener, each naming its kind.
    std::map<std::string, std::string> listeners;
    // Polls up to 250 × 20 ms, about 5 s. Each pass rereads the whole file and rebuilds the map
    // from lines that parse as one-member objects of kind and address. ParseJson returns true on
    // failure, hence the skip.
    for (int i = 0; i < 250 && listeners.size() < 4; ++i) {
      std::string text;
      util::ReadFile(out, text);
      listeners.clear();
      for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        util::Json j;
        if (util::ParseJson(text.substr(at, nl - at), j) || !j.is_object() || j.size() != 1)
          continue;
        listeners[j.begin().key()] = j.begin().value().get<std::string>();
      }
      if (listeners.size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(listeners.size(), 4u);
    dns_ = listeners["dns-udp"];
    base_ = "http://" + listeners["http"] + "/";
    https_ = "https://" + listeners["https"] + "/";
    // Ports are the text after the last ":" of host:port.
    httpsPort_ = listeners["https"].substr(listeners["https"].rfind(':') + 1);
    dotPort_ = listeners["dns-tls"].substr(listeners["dns-tls"].rfind(':') + 1);
  }
  void TearDown() override {
    // Reached only when the spawn set pid_. SIGTERM is followed by a wait, and a clean exit with
    // status 0 is required.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // A crash on the way, or a sanitizer's finding at exit, shows here.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
  }
  std::string curl(const std::string& args) { return run("curl -s " + args); }

  // kdig against this service's TLS listeners, the leaf's name verified.
  std::string kdig(const std::string& transport, const std::string& port, const std::string& args) {
    return run("kdig " + transport + " +tls-ca=" + ca_ +
               " +tls-hostname=refservice.test @127.0.0.1 -p " + port + " " + args);
  }

  TestDir dir_;
  pid_t pid_ = -1;
  std::string base_, dns_, https_, httpsPort_, dotPort_, ca_;
};

TEST_F(RefService, ServesTheApiEndpoints) {
  EXPECT_EQ(curl(base_ + "version/windows_vpn_v.json"),
            R"({"version":"20.0.99","text":"new","url":"u"})");
  util::Json v;
  // ParseJson reports failure by returning true, so ASSERT_FALSE means it parsed.
  // version/other_v.json is absent from data yet answered from a built-in file.
  ASSERT_FALSE(util::ParseJson(curl(base_ + "version/other_v.json"), v));
  EXPECT_EQ(v["version"], "20.0.88") << "a built-in version file";
  EXPECT_EQ(curl(base_ + "cf.ipv4.txt"), "13.32.0.0/15\n");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + base_ + "ipv4.txt"), "404");

  // The domestic list arrives as a zlib stream the client decodes.
  std::string body = curl(base_ + "ip.china.6.bin");
  std::string json, stage, error;
  // On failure, stage and error say where decoding stopped.
  ASSERT_TRUE(rules::ZlibInflate(body, json, stage, error)) << stage << error;
  rules::ChinaTable6 t;
  ASSERT_TRUE(rules::DecodeChina6Download(json, t, error));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].C, 9);
}

TEST_F(RefService, OtherPathsEchoTheRequestAndPathsStayInside) {
  util::Json e;
  ASSERT_FALSE(util::ParseJson(
      curl("-X POST -H 'X-Probe: yes' --data-binary abc '" + base_ + "any/page?q=1'"), e));
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["target"], "/any/page?q=1");
  EXPECT_EQ(e["headers"]["X-Probe"], "yes");
  EXPECT_EQ(e["body"], "abc");
  EXPECT_EQ(
      curl("-o /dev/null -w '%{http_code}' --path-as-is '" + base_ + "version/../../etc_v.json'"),
      "404");
}

TEST_F(RefService, DnsOverUdpAnswersFromTheZone) {
  std::string port = dns_.substr(dns_.rfind(':') + 1);
  // A third-party client first.
  EXPECT_EQ(run("kdig +short @127.0.0.1 -p " + port + " www.example.test A"),
            "edge.example.test.\n192.0.2.1\n192.0.2.2\n");
  EXPECT_NE(run("kdig @127.0.0.1 -p " + port + " nope.example.test A").find("status: NXDOMAIN"),
            std::string::npos);

  core::Runtime rt(1);
  // Runs QueryByUdp on a strand of a one-thread runtime and blocks on the future for its result.
  auto ask = [&](std::string name, std::uint16_t type) {
    return boost::asio::co_spawn(rt.NewStrand(),
                                 dnsq::QueryByUdp(core::Context::Background(), dns_, name, type),
                                 boost::asio::use_future)
        .get();
  };
  auto r = ask("www.example.test", dnsq::kTypeA);
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.answers, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}))
      << "the CNAME in front is skipped";
  EXPECT_EQ(ask("www.example.test", dnsq::kTypeCNAME).answers,
            std::vector<std::string>{"edge.example.test."});
  // Matching ignores case: SIX finds six.example.test.
  EXPECT_EQ(ask("SIX.example.test", dnsq::kTypeAAAA).answers,
            std::vector<std::string>{"2001:db8::6"});
  // NXDOMAIN comes back as no error and an empty answer list.
  r = ask("nope.example.test", dnsq::kTypeA);
  EXPECT_FALSE(r.ec);
  EXPECT_TRUE(r.answers.empty());
}

// A loopback TCP connection that says nothing: a peer stuck before its
// handshake.
int connectSilently(const std::string& port) {
  // Returns a connected descriptor, or -1 on failure; the caller closes it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(RefService, HttpsSpeaksHttp2AndHttp1ByAlpn) {
  // Over 1 MiB of request body is refused: a reset stream in HTTP/2 (curl's
  // 000), a 400 in HTTP/1.1.
  std::ofstream(dir_.file("big")) << std::string(2 << 20, 'x');
  struct Case {
    const char* flag;
    const char* version;  // as curl reports it
    const char* oversize;
  };
  // 2 << 20 is 2 MiB, above the 1 MiB limit. oversize is what curl's %{http_code} prints, and 000
  // means no status arrived.
  for (auto c : {Case{"--http2", "2", "000"}, Case{"--http1.1", "1.1", "400"}}) {
    SCOPED_TRACE(c.flag);
    // Prefixes every curl call in this pass. For the two-URL call, -w prints code then connects
    // per transfer: 200 and 1 new connection, then 404 and 0, which gives "2001 4040 ".
    std::string tls = std::string(c.flag) + " --cacert " + ca_ + " ";
    EXPECT_EQ(curl(tls + "-w ' %{http_version}' " + https_ + "version/windows_vpn_v.json"),
              R"({"version":"20.0.99","text":"new","url":"u"} )" + std::string(c.version));
    // Several requests on one connection.
    EXPECT_EQ(curl(tls + "-w '%{http_code}%{num_connects} ' -o /dev/null " + https_ +
                   "cf.ipv4.txt -o /dev/null " + https_ + "ipv4.txt"),
              "2001 4040 ");
    EXPECT_EQ(curl(tls + "-o /dev/null -w '%{http_code}' --path-as-is '" + https_ +
                   "version/../../etc_v.json'"),
              "404");
    // Request heads and bodies arrive whole (HTTP/2 reassembles them from frames).
    util::Json e;
    ASSERT_FALSE(util::ParseJson(
        curl(tls + "-X POST -H 'X-Probe: yes' --data-binary abc '" + https_ + "any/page?q=1'"), e));
    EXPECT_EQ(e["method"], "POST");
    EXPECT_EQ(e["target"], "/any/page?q=1");
    // HTTP/2 carries header names in lowercase, so the echo holds x-probe there and X-Probe over
    // HTTP/1.1.
    EXPECT_EQ(e["headers"]["x-probe"].is_null() ? e["headers"]["X-Probe"] : e["headers"]["x-probe"],
              "yes");
    EXPECT_EQ(e["body"], "abc");
    // A body that is not UTF-8 is echoed too.
    ASSERT_FALSE(util::ParseJson(
        run("printf 'a\\377b' | curl -s " + tls + "--data-binary @- " + https_ + "echo"), e));
    // Byte 0xFF is not UTF-8 and comes back as U+FFFD, bytes EF BF BD. Next, a body over the limit
    // must get c.oversize.
    EXPECT_EQ(e["body"],
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(curl(tls + "-o /dev/null -w '%{http_code}' --data-binary @" + dir_.file("big") + " " +
                   https_ + "echo"),
              c.oversize);
  }
  // The domestic list's binary body passes unchanged.
  std::string json, stage, error;
  // Then, without --cacert, curl does not trust the throw-away CA, so no status arrives and it
  // prints 000.
  ASSERT_TRUE(rules::ZlibInflate(curl("--http2 --cacert " + ca_ + " " + https_ + "ip.china.6.bin"),
                                 json, stage, error))
      << stage << error;
  // Without the test CA the certificate is refused.
  EXPECT_EQ(curl("--http2 -o /dev/null -w '%{http_code}' " + https_ + "cf.ipv4.txt"), "000");
}

TEST_F(RefService, HttpsServesManyConnectionsWhileOneStalls) {
  // A connection left silent before its TLS handshake; 24 parallel transfers must still each get
  // 200 over both HTTP versions.
  int silent = connectSilently(httpsPort_);
  ASSERT_GE(silent, 0);
  std::string urls, expected;
  for (int i = 0; i < 24; ++i) {
    urls += " -o /dev/null " + https_ + "cf.ipv4.txt";
    expected += "200\n";
  }
  for (const char* flag : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(
        curl(std::string(flag) + " --cacert " + ca_ +
             " --parallel --parallel-max 24 --parallel-immediate" + " -w '%{http_code}\n'" + urls),
        expected);
  }
  ::close(silent);
}

TEST_F(RefService, DnsOverHttpsAnswersFromTheZone) {
  // kdig speaks HTTP/2; POST by default, GET on request.
  for (const char* transport : {"+https", "+https +https-get"}) {
    SCOPED_TRACE(transport);
    EXPECT_EQ(kdig(transport, httpsPort_, "+short www.example.test A"),
              "edge.example.test.\n192.0.2.1\n192.0.2.2\n");
    EXPECT_EQ(kdig(transport, httpsPort_, "+short six.example.test AAAA"), "2001:db8::6\n");
    EXPECT_NE(kdig(transport, httpsPort_, "nope.example.test A").find("status: NXDOMAIN"),
              std::string::npos);
  }

  // Requests that carry no usable query are refused, whichever HTTP version.
  // The RFC 8484 example query (www.example.com A) is outside the zone.
  const std::string example = "AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQAB";
  struct Case {
    std::string args;
    std::string code;
  };
  // Each case prints status and content type. A well-formed query for a name outside the zone
  // still gets 200. An absent, empty, undecodable, padded or non-DNS dns parameter gets 400, a
  // wrong content type 415, and PUT 405.
  const Case cases[] = {
      {"'" + https_ + "dns-query?dns=" + example + "'", "200 application/dns-message"},
      {"'" + https_ + "dns-query?x=1&dns=" + example + "'", "200 application/dns-message"},
      {"'" + https_ + "dns-query'", "400 text/plain"},
      {"'" + https_ + "dns-query?dns='", "400 text/plain"},
      {"'" + https_ + "dns-query?dns=%25%25%25'", "400 text/plain"},
      {"'" + https_ + "dns-query?dns=" + example + "=='",
       "400 text/plain"},                                        // padding is not base64url
      {"'" + https_ + "dns-query?dns=A'", "400 text/plain"},     // not a whole byte
      {"'" + https_ + "dns-query?dns=AAAA'", "400 text/plain"},  // bytes, but no DNS message
      {"-X POST -H 'Content-Type: application/dns-message' --data-binary junk " + https_ +
           "dns-query",
       "400 text/plain"},
      {"-X POST -H 'Content-Type: text/plain' --data-binary junk " + https_ + "dns-query",
       "415 text/plain"},
      {"-X PUT " + https_ + "dns-query", "405 text/plain"},
  };
  // Every case runs over both HTTP/2 and HTTP/1.1.
  for (const char* flag : {"--http2", "--http1.1"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(flag) + " " + c.args);
      EXPECT_EQ(curl(std::string(flag) + " --cacert " + ca_ +
                     " -o /dev/null -w '%{http_code} %{content_type}' " + c.args),
                c.code);
    }
  }
  // The service is still there after all of them.
  EXPECT_EQ(kdig("+https", httpsPort_, "+short edge.example.test A"), "192.0.2.1\n192.0.2.2\n");
}

TEST_F(RefService, DnsOverTlsAnswersSeveralQueriesPerConnection) {
  EXPECT_EQ(kdig("+tls", dotPort_, "+short www.example.test A"),
            "edge.example.test.\n192.0.2.1\n192.0.2.2\n");
  // +keepopen sends the next query on the same connection.
  std::string out = kdig("+tls +keepopen", dotPort_,
                         "six.example.test AAAA nope.example.test A www.example.test CNAME");
  // One connection answered all three queries: the AAAA record, the NXDOMAIN, and the CNAME.
  EXPECT_NE(out.find("2001:db8::6"), std::string::npos) << out;
  EXPECT_NE(out.find("status: NXDOMAIN"), std::string::npos) << out;
  EXPECT_NE(out.find("CNAME\tedge.example.test."), std::string::npos) << out;
  // A peer that never completes its handshake holds up no one else.
  int silent = connectSilently(dotPort_);
  // The silent peer stays connected while kdig asks, so the answer proves one stalled handshake
  // does not block others. Afterwards a hostname the leaf does not carry must fail verification
  // and print nothing.
  ASSERT_GE(silent, 0);
  EXPECT_EQ(kdig("+tls", dotPort_, "+short SIX.example.test AAAA"), "2001:db8::6\n");
  ::close(silent);
  // The name checked is the certificate's.
  EXPECT_EQ(run("kdig +tls +tls-ca=" + ca_ + " +tls-hostname=other.test @127.0.0.1 -p " + dotPort_ +
                " +short www.example.test A 2>/dev/null"),
            "");
}

// The tunnel listener's /login: with --tunnel-strict-alpn a connection whose
// first bytes are not the protocol ALPN chose gets no answer; without it the
// first bytes decide. curl speaks what it negotiated; openssl s_client offers
// one protocol and sends the other's bytes.
TEST(RefServiceTool, StrictAlpnRefusesLoginInTheOtherProtocol) {
  // Spawns the service twice, strict then loose, each with only the tunnel TLS listener and
  // account a:t. The port is read from stdout as in the fixture.
  TestDir dir;
  ASSERT_EQ(std::system((std::string(VX_SOURCE_DIR) + "/tests/sandbox/make-ca '" + dir.file("ca") +
                         "' leaf refservice.test 127.0.0.1 >/dev/null 2>&1")
                            .c_str()),
            0);
  std::filesystem::create_directories(dir.file("data"));
  const std::string exe = std::getenv("VX_REFSERVICE");
  const std::string ca = dir.file("ca/ca.pem");
  const std::string http1 = "printf 'GET /login?id=a&token=t HTTP/1.1\\r\\nHost: t\\r\\n\\r\\n'";
  // The HTTP/2 client preface followed by the header of an empty SETTINGS frame.
  const std::string preface =
      "printf 'PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n\\0\\0\\0\\4\\0\\0\\0\\0\\0'";
  struct Case {
    bool strict;
    const char* what;
    bool curl;         // curl (ALPN and bytes agree), else s_client
    const char* alpn;  // for s_client: the protocol offered
    bool sendsHttp1;   // for s_client: the bytes sent
    bool answered;
  } cases[] = {
      {true, "h2 over h2", true, "--http2", false, true},
      {true, "HTTP/1.1 over http/1.1", true, "--http1.1", false, true},
      {true, "HTTP/1.1 bytes after ALPN h2", false, "h2", true, false},
      {true, "HTTP/2 preface after ALPN http/1.1", false, "http/1.1", false, false},
      {false, "HTTP/1.1 bytes after ALPN h2", false, "h2", true, true},
      {false, "HTTP/2 preface after ALPN http/1.1", false, "http/1.1", false, true},
  };
  for (bool strict : {true, false}) {
    std::string out = dir.file(strict ? "strict.out" : "loose.out");
    const std::string data = dir.file("data"), cert = dir.file("ca/leaf.pem"),
                      key = dir.file("ca/leaf.key");
    std::vector<const char*> argv = {
        exe.c_str(), "--data",       data.c_str(),  "--cert",           cert.c_str(), "--key",
        key.c_str(), "--tunnel-tls", "127.0.0.1:0", "--tunnel-account", "a:t"};
    if (strict) argv.push_back("--tunnel-strict-alpn");
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(
        ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, const_cast<char**>(argv.data()), environ),
        0);
    posix_spawn_file_actions_destroy(&fa);
    std::string port;
    // Only a line carrying a tunnel-tls member sets the port; the poll lasts up to about 5 s.
    for (int i = 0; i < 250 && port.empty(); ++i) {
      std::string text;
      util::ReadFile(out, text);
      for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        util::Json j;
        if (!util::ParseJson(text.substr(at, nl - at), j) && j.is_object() &&
            j.contains("tunnel-tls")) {
          std::string a = j["tunnel-tls"].get<std::string>();
          port = a.substr(a.rfind(':') + 1);
        }
      }
      if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(port.empty());
    for (const auto& c : cases) {
      if (c.strict != strict) continue;
      SCOPED_TRACE(std::string(strict ? "strict: " : "loose: ") + c.what);
      if (c.curl) {
        EXPECT_EQ(run("curl -s --max-time 10 " + std::string(c.alpn) + " --cacert " + ca +
                      " --resolve refservice.test:" + port +
                      ":127.0.0.1 'https://refservice.test:" + port + "/login?id=a&token=t'"),
                  "ok");
        continue;
      }
      // The server closes after its answer (or at once when it refuses); an
      // HTTP/2 server that answers sends its settings and waits, hence the
      // time bound.
      std::string got = run("(" + (c.sendsHttp1 ? http1 : preface) +
                            "; sleep 1) | timeout 5 openssl s_client -quiet -ign_eof -alpn " +
                            c.alpn + " -connect 127.0.0.1:" + port +
                            " -servername refservice.test 2>/dev/null | od -An -c | head -c 400");
      // A refused connection yields no bytes. An HTTP/1.1 answer shows a 200 status in od's spaced
      // output. An HTTP/2 answer is anything at all.
      if (!c.answered) {
        EXPECT_EQ(got, "");
      } else if (c.sendsHttp1) {
        EXPECT_NE(got.find("2   0   0"), std::string::npos) << got;  // "HTTP/1.1 200"
      } else {
        EXPECT_NE(got, "");  // the server's settings
      }
    }
    ::kill(pid, SIGTERM);
    // Each pass stops its child and requires a clean exit before the next one starts.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

TEST(RefServiceTool, RefusesTlsListenersWithoutUsableCertificates) {
  TestDir dir;
  std::ofstream(dir.file("junk.pem")) << "not a certificate\n";
  std::string exe = std::getenv("VX_REFSERVICE");
  // Three unusable TLS setups (no certificate given, an unparsable one, and missing files) must
  // each make the service exit with status 2.
  const std::string cases[] = {
      "--https 127.0.0.1:0",
      "--dns-tls 127.0.0.1:0 --cert " + dir.file("junk.pem") + " --key " + dir.file("junk.pem"),
      "--https 127.0.0.1:0 --cert " + dir.file("absent.pem") + " --key " + dir.file("absent.key"),
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args);
    int status =
        std::system((exe + " --data " + dir.path() + " " + args + " >/dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
}

TEST(RefServiceTool, LoadsBoringSslAndNeverTheSystemOpenSsl) {
  // ldd lists the libraries the dynamic loader would map. The bundled libssl path must appear, and
  // neither system libssl.so.3 nor libcrypto.so.3 may.
  std::string libs = run(std::string("ldd ") + std::getenv("VX_REFSERVICE"));
  EXPECT_NE(libs.find("android/libssl.so.0"), std::string::npos) << libs;
  EXPECT_EQ(libs.find("libssl.so.3"), std::string::npos) << libs;
  EXPECT_EQ(libs.find("libcrypto.so.3"), std::string::npos) << libs;
}

}  // namespace
