// The TLS engine, the connection methods and the HTTP transports against real
// servers in the sandboxed Internet. tls-sandbox.sh starts this program inside
// tests/sandbox/run with the servers it names; started any other way, every
// test skips.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>

#include "core/error.h"
#include "dialer/dialer.h"
#include "test_util.h"
#include "tls/error.h"
#include "tls/http.h"
#include "tls/methods.h"

namespace {

using namespace tlsconn;
using namespace std::chrono_literals;
using tlstest::run;

// Describes one sandbox server and what every handshake with it must report. version is compared
// with the negotiated Version string, and h2 says whether ALPN may settle on h2 at all.
struct Server {
  const char* name;
  const char* version;  // expected protocol version
  bool h2;              // offers h2 in ALPN
};
// Each name is dialled as "name:443" and also sent as the server name. Only the last two entries
// can end in h2, and only when the hello offers it.
const Server kServers[] = {
    {"tls13.sandbox.test", "TLSv1.3", false},
    {"tls12.sandbox.test", "TLSv1.2", false},
    {"nginx.sandbox.test", "TLSv1.3", true},
    {"caddy.sandbox.test", "TLSv1.3", true},
};

// Lists every hello the engine can send: each preset index with the flag true, then each custom
// specification index with the flag false. With 3 presets and 2 specifications this yields
// {true,0},{true,1},{true,2},{false,0},{false,1}.
std::vector<HelloChoice> allChoices() {
  std::vector<HelloChoice> v;
  for (std::size_t i = 0; i < kPresets.size(); ++i) v.push_back({true, i});
  for (std::size_t i = 0; i < kCustomSpecs.size(); ++i) v.push_back({false, i});
  return v;
}

// Dials the address with a 2 s limit and then runs the handshake with the chosen hello. A dial
// failure comes back as a result with a null connection, so callers only need to check res.ec.
asio::awaitable<HandshakeResult> handshake(std::string addr, std::string name, HelloChoice choice,
                                           Methods m) {
  auto [ec, raw] = co_await dialer::DialTcpByAddr(core::Context::Background(), addr, 2s);
  if (ec) co_return HandshakeResult{ec, nullptr, {}};
  co_return co_await m.HandshakeWith(core::Context::Background(), raw, name, choice);
}

// Sends an HTTP/1.0 request and reads the answer to its end.
asio::awaitable<std::string> get10(core::ConnPtr c, std::string host) {
  // HTTP/1.0 makes the server close the connection after its answer, so reading until any error
  // collects the whole response without parsing a length.
  std::string req = "GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  // A failed write yields an empty string, which makes the callers' find checks fail with the
  // empty answer printed.
  if ((co_await c->Write(asio::buffer(req))).ec) co_return "";
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = co_await c->Read(asio::buffer(buf));
    // Any error ends the loop, including an orderly end of stream, and bytes read before it are
    // kept.
    if (r.ec) break;
    out.append(buf, r.n);
  }
  co_return out;
}

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runner sets this to the host's network namespace link. When it is unset or empty, every
    // test skips instead of failing.
    const char* host = std::getenv("VX_SANDBOX_HOST_NETNS");
    if (host == nullptr || *host == '\0') GTEST_SKIP() << "not started by tests/sandbox/run";
    char buf[128];
    // readlink does not NUL-terminate, so n bounds the string. The assertion demands a namespace
    // different from the host's, so a misconfigured start fails rather than reaching real servers.
    ssize_t n = ::readlink("/proc/self/ns/net", buf, sizeof buf);
    ASSERT_TRUE(n > 0 && std::string(buf, static_cast<std::size_t>(n)) != host);
  }
};

TEST_F(Sandbox, EveryPresetAndSpecificationHandshakesWithEveryServer) {
  Methods m;
  for (const auto& s : kServers) {
    for (auto choice : allChoices()) {
      auto spec = SpecFor(choice);
      SCOPED_TRACE(std::string(s.name) + " with " + spec.Name);
      // The same name serves as the dial target with port 443 and as the name the certificate is
      // checked against.
      auto res = run(handshake(std::string(s.name) + ":443", s.name, choice, m));
      ASSERT_FALSE(res.ec) << res.ec.message();
      const auto& st = res.conn->State();
      EXPECT_EQ(st.Version, s.version);
      EXPECT_FALSE(st.Cipher.empty());
      // The expected ALPN is h2 only when the server offers h2 and this hello lists it. Every
      // other combination must fall back to http/1.1.
      bool offersH2 = std::find(spec.Alpn.begin(), spec.Alpn.end(), "h2") != spec.Alpn.end();
      EXPECT_EQ(st.Alpn, s.h2 && offersH2 ? "h2" : "http/1.1");
      // get10 writes HTTP/1.0 text, which only an http/1.1 connection can carry. h2 connections
      // are therefore checked by handshake state alone.
      if (st.Alpn == "http/1.1") {
        // Application data both ways.
        auto answer = run(get10(res.conn, s.name));
        EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer.substr(0, 200);
      }
      // Each connection is closed before the next hello, so servers never hold more than one
      // connection from this loop.
      res.conn->Close();
    }
  }
}

TEST_F(Sandbox, AddressAsServerNameIsVerifiedAgainstTheCertificate) {
  Methods m;
  // The first custom specification by index 1 passes when the certificate names the address. The
  // failing case below uses preset 0, so both kinds of hello perform the IP check.
  auto ok = run(handshake("104.16.7.1:443", "104.16.7.1", {false, 1}, m));
  EXPECT_FALSE(ok.ec) << ok.ec.message();
  // The server of 104.16.7.2 has the same certificate, which does not name
  // that address.
  auto bad = run(handshake("104.16.7.2:443", "104.16.7.2", {true, 0}, m));
  EXPECT_TRUE(IsVerifyError(bad.ec)) << bad.ec.message();
  // The message must carry the library's own reason text, not only the verify category.
  EXPECT_NE(bad.ec.message().find("IP address mismatch"), std::string::npos) << bad.ec.message();
}

TEST_F(Sandbox, VerificationFailuresAreClear) {
  struct Case {
    const char* addr;
    const char* name;
    const char* text;
  } cases[] = {
      {"tls13.sandbox.test:443", "wrong.sandbox.test", "Hostname mismatch"},
      {"unknownca.sandbox.test:443", "unknownca.sandbox.test",
       "unable to get local issuer certificate"},
      {"expired.sandbox.test:443", "expired.sandbox.test", "certificate has expired"},
  };
  // Every case is tried with every hello. A verification failure must also hand back no
  // connection, as res.conn is checked to be null.
  Methods m;
  for (const auto& c : cases) {
    for (auto choice : allChoices()) {
      SCOPED_TRACE(std::string(c.name) + " with " + SpecFor(choice).Name);
      auto res = run(handshake(c.addr, c.name, choice, m));
      ASSERT_TRUE(res.ec);
      EXPECT_TRUE(IsVerifyError(res.ec));
      EXPECT_NE(res.ec.message().find(c.text), std::string::npos) << res.ec.message();
      EXPECT_FALSE(res.conn);
    }
  }
}

TEST_F(Sandbox, ServerThatNeverAnswersFailsAfterFiveSeconds) {
  asio::io_context io;
  // Listens in-process and never writes. The kernel completes the TCP handshake from the backlog,
  // so the dial succeeds before accept is called.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("104.16.7.9"), 443});
  auto [dec, raw] = run(dialer::DialTcpByAddr(core::Context::Background(), "104.16.7.9:443", 2s));
  ASSERT_FALSE(dec) << dec.message();
  auto peer = acceptor.accept();
  // Timing covers only the TLS handshake, which must end as a timeout between 5 and 7 seconds.
  auto start = std::chrono::steady_clock::now();
  auto [ec, conn] =
      run(tlsHandshake(core::Context::Background(), raw, "silent.sandbox.test", true));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(core::IsTimeout(ec)) << ec.message();
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
  // The peer sees the connection end after the ClientHello.
  std::vector<char> buf(65536);
  boost::system::error_code rec;
  std::size_t total = 0;
  for (;;) {
    total += peer.read_some(asio::buffer(buf), rec);
    if (rec) break;
  }
  EXPECT_GT(total, 0u);
  EXPECT_TRUE(rec == asio::error::eof || rec == asio::error::connection_reset) << rec.message();
}

TEST_F(Sandbox, DirectKinds) {
  Methods m;
  // Kinds "2" and "7" are each tried without and with login. Only kind "7" without login is
  // expected to miss h2.
  for (std::string kind : {"2", "7"}) {
    for (bool login : {false, true}) {
      SCOPED_TRACE("kind " + kind + (login ? " login" : " tunnel"));
      auto [ec, conn] = run(m.getTlsConn("nginx.sandbox.test:443", kind, "nginx.sandbox.test",
                                         login, core::Context::Background()));
      ASSERT_FALSE(ec) << ec.message();
      auto tls = std::dynamic_pointer_cast<TlsConn>(conn);
      ASSERT_TRUE(tls);
      // Presets offer h2; the custom specifications only http/1.1.
      EXPECT_EQ(tls->State().Alpn, (kind == "2" || login) ? "h2" : "http/1.1");
      conn->Close();
    }
  }
  // Kind "8" on port 80 must yield a connection that is not a TlsConn. get10 then proves plain
  // HTTP flows over it.
  auto [ec, conn] = run(m.getTlsConn("nginx.sandbox.test:80", "8", "nginx.sandbox.test", false,
                                     core::Context::Background()));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(std::dynamic_pointer_cast<TlsConn>(conn));
  auto answer = run(get10(conn, "nginx.sandbox.test"));
  EXPECT_NE(answer.find("hello from nginx GET HTTP/1.0"), std::string::npos) << answer;
}

// Hands out plain connections to one sandbox address, as the edge does, and
// keeps them so the test can see them closed.
struct FakeEdge {
  std::string ip;
  // Atomic because handouts run on separate strands concurrently. mu guards handed for the same
  // reason.
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<core::ConnPtr> handed;
  // The lambda captures this, so the FakeEdge must outlive every transport built on the handout.
  // EXPECT_EQ checks the count EdgeDial passes on each call.
  EdgeHandout Handout() {
    return [this](std::string port, int n) -> asio::awaitable<ConnResult> {
      ++calls;
      EXPECT_EQ(n, 30);
      auto [ec, conn] = co_await dialer::DialTcpByAddr(core::Context::Background(),
                                                       core::JoinHostPort(ip, port), 2s);
      if (!ec) {
        std::lock_guard lock(mu);
        handed.push_back(conn);
      }
      co_return ConnResult{ec, conn};
    };
  }
  // Probes each handed connection by writing one byte. Only Errc::closed counts as closed, and a
  // successful write or any other error returns false.
  bool allClosed() {
    std::lock_guard lock(mu);
    for (auto& c : handed) {
      auto probe = [c]() -> asio::awaitable<core::IoResult> {
        co_return co_await c->Write(asio::buffer("x", 1));
      };
      if (run(probe()).ec != core::Errc::closed) return false;
    }
    return true;
  }
};

TEST_F(Sandbox, Http2TransportSharesFewConnectionsAndClosesIdleOnes) {
  FakeEdge edge;
  edge.ip = "104.16.7.3";
  TransportTimes times;
  times.IdleConn = 600ms;
  // The idle time of 600 ms is what the later 1200 ms sleep exceeds twice over.
  auto transport = NewHttp2Transport(EdgeDial(edge.Handout(), Methods()), times);

  constexpr int kRequests = 60;
  std::vector<std::future<std::pair<std::error_code, HttpResponse>>> results;
  // Every third request, i = 0, 3 … 57 (20 of 60), becomes a POST to /echo whose body the server
  // returns in x-echo. All requests are spawned before any is awaited, so they overlap.
  for (int i = 0; i < kRequests; ++i) {
    HttpRequest req;
    req.Url = "https://nginx.sandbox.test/item/" + std::to_string(i);
    if (i % 3 == 0) {
      req.Method = "POST";
      req.Url = "https://nginx.sandbox.test/echo";
      req.Body = "body " + std::to_string(i);
    }
    results.push_back(asio::co_spawn(core::Runtime::Get().NewStrand(),
                                     transport->RoundTrip(core::Context::Background(), req),
                                     asio::use_future));
  }
  for (int i = 0; i < kRequests; ++i) {
    auto [ec, resp] = results[i].get();
    ASSERT_FALSE(ec) << i << ": " << ec.message();
    EXPECT_EQ(resp.StatusCode, 200);
    if (i % 3 == 0) {
      EXPECT_EQ(resp.Get("x-echo"), "body " + std::to_string(i));
    } else {
      EXPECT_EQ(resp.Body, "hello from nginx GET HTTP/2.0\n");
    }
  }
  // Sixty overlapping requests must share at most two handed connections, which is what
  // multiplexing over HTTP/2 gives.
  EXPECT_LE(edge.calls.load(), 2);
  EXPECT_GE(transport->OpenConns(), 1u);
  // Once all answers are in, every open connection must be idle.
  EXPECT_EQ(transport->IdleConns(), transport->OpenConns());

  // Idle for longer than the idle time: closed, and gone from the pool.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(transport->OpenConns(), 0u);
  EXPECT_TRUE(edge.allClosed());

  // The next request opens a new connection.
  HttpRequest again;
  again.Url = "https://nginx.sandbox.test/";
  int before = edge.calls;
  auto [ec, resp] = run(transport->RoundTrip(core::Context::Background(), again));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(resp.StatusCode, 200);
  // Exactly one new handout shows the pool was empty and reopened.
  EXPECT_EQ(edge.calls.load(), before + 1);
}

TEST_F(Sandbox, CdnKindThroughHandoutToCaddy) {
  FakeEdge edge;
  edge.ip = "104.16.7.4";
  MethodsConfig cfg;
  // This handout ignores the count and dials the FakeEdge address directly, so calls stays 0 here.
  cfg.Edges.Cloudflare = [&edge](std::string port, int n) -> asio::awaitable<ConnResult> {
    auto [ec, conn] = co_await dialer::DialTcpByAddr(core::Context::Background(),
                                                     core::JoinHostPort(edge.ip, port), 2s);
    (void)n;
    co_return ConnResult{ec, conn};
  };
  Methods m(cfg);
  for (bool login : {true, false}) {
    auto [ec, conn] = run(m.getTlsConn("caddy.sandbox.test:443", "1", "caddy.sandbox.test", login,
                                       core::Context::Background()));
    ASSERT_FALSE(ec) << ec.message();
    auto tls = std::dynamic_pointer_cast<TlsConn>(conn);
    ASSERT_TRUE(tls);
    // With kind "1", login gets h2 and the tunnel gets http/1.1. Only the http/1.1 connection can
    // carry get10.
    EXPECT_EQ(tls->State().Alpn, login ? "h2" : "http/1.1");
    if (!login) {
      auto answer = run(get10(conn, "caddy.sandbox.test"));
      EXPECT_NE(answer.find("hello from caddy"), std::string::npos) << answer;
    }
    conn->Close();
  }
}

TEST_F(Sandbox, AddressTransportOverHttpAndHttps) {
  std::atomic<int> dials{0};
  auto inner = AddressDial(Methods());
  // Wraps the address dial to count how many connections the transport opens.
  DialFunc counting = [&dials, inner](core::ContextPtr ctx, std::string host, std::string port,
                                      bool tls) -> asio::awaitable<ConnResult> {
    ++dials;
    co_return co_await inner(ctx, host, port, tls);
  };
  TransportTimes times;
  times.IdleConn = 500ms;
  auto transport = NewHttp1Transport(counting, times);
  for (std::string url : {"https://nginx.sandbox.test/a", "http://nginx.sandbox.test/b"}) {
    SCOPED_TRACE(url);
    // Reset per URL so https and http are each checked for exactly one dial.
    dials = 0;
    for (int i = 0; i < 3; ++i) {
      HttpRequest req;
      req.Url = url;
      auto [ec, resp] = run(transport->RoundTrip(core::Context::Background(), req));
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(resp.StatusCode, 200);
      EXPECT_EQ(resp.Body, "hello from nginx GET HTTP/1.1\n");
    }
    // Kept alive: one connection for the three requests.
    EXPECT_EQ(dials.load(), 1);
  }
  HttpRequest post;
  post.Method = "POST";
  post.Url = "https://nginx.sandbox.test/echo";
  post.Body = "sent over HTTP/1.1";
  auto [ec, resp] = run(transport->RoundTrip(core::Context::Background(), post));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_EQ(resp.Get("X-Echo"), post.Body);
  // Two idle connections remain, one per scheme; the POST reused the kept https connection.
  EXPECT_EQ(transport->IdleConns(), 2u);
  // 1000 ms is twice the 500 ms idle time, so both idle connections are closed by then.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(transport->IdleConns(), 0u);
}

}  // namespace
