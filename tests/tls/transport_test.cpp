// The HTTP transports against scripted and real servers on loopback: what a
// server may send that the transports must survive, and the limits every
// service request keeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fstream>

#include "common/test_dir.h"
#include "core/channel.h"
#include "core/error.h"
#include "dialer/dialer.h"
#include "test_util.h"
#include "tls/error.h"
#include "tls/http.h"

namespace {

using namespace tlsconn;
using namespace std::chrono_literals;
using tlstest::run;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Answers the n-th request (over whichever connection) with answers[n], byte
// for byte. Connections are served one after another and kept open until the
// client closes them.
class ScriptedServer {
 public:
  // Binding port 0 lets the kernel choose a free port. io_ and acceptor_ are declared in that
  // order, so the acceptor is built on an initialised context before the thread starts using it.
  explicit ScriptedServer(std::vector<std::string> answers)
      : answers_(std::move(answers)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { loop(); });
  }
  // stop_ is set first. The connect then wakes the blocking accept, and the loop sees stop_ and
  // exits before join.
  ~ScriptedServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  int Accepted() const { return accepted_; }
  int Requests() const { return served_; }

 private:
  // Reads until a blank line ends the head, then waits for a body of the declared length, drops
  // that request from in, and writes the next scripted answer. served_ counts requests across all
  // connections.
  void loop() {
    while (!stop_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) break;
      ++accepted_;
      std::string in;
      char buf[4096];
      for (;;) {
        auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) {
          std::size_t n = s.read_some(asio::buffer(buf), ec);
          if (ec) break;
          in.append(buf, n);
          continue;
        }
        std::size_t bodyLen = 0;
        // Only a header before the head's end counts. For "Content-Length: 4\r\n", substr(cl + 16)
        // starts at "4" and stoul stops at "\r", so bodyLen is 4. The match is case-sensitive.
        if (auto cl = in.find("Content-Length: "); cl != std::string::npos && cl < end)
          bodyLen = std::stoul(in.substr(cl + 16));
        while (in.size() < end + 4 + bodyLen) {
          std::size_t n = s.read_some(asio::buffer(buf), ec);
          if (ec) break;
          in.append(buf, n);
        }
        if (ec) break;
        // Erasing only this request keeps any pipelined bytes for the next pass.
        in.erase(0, end + 4 + bodyLen);
        int i = served_++;
        // When the script runs out, the connection is closed without an answer.
        if (i >= static_cast<int>(answers_.size())) break;
        asio::write(s, asio::buffer(answers_[i]), ec);
        if (ec) break;
      }
      s.close(ec);
    }
  }

  std::vector<std::string> answers_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, served_{0};
};

// Plain TCP to the test server, whatever the URL's host.
DialFunc loopbackDial(std::string port) {
  // Every dial goes to the loopback port, whatever the URL's host, port or TLS flag.
  return
      [port](core::ContextPtr ctx, std::string, std::string, bool) -> asio::awaitable<ConnResult> {
        auto [ec, c] = co_await dialer::DialTcpByAddr(ctx, "127.0.0.1:" + port, 2s);
        co_return ConnResult{ec, c};
      };
}

// The 10 s deadline makes a stuck round trip fail rather than hang the test.
std::pair<std::error_code, HttpResponse> get(HttpTransport& t, std::string url,
                                             std::string method = "GET", std::string body = "") {
  HttpRequest req;
  req.Url = std::move(url);
  req.Method = std::move(method);
  req.Body = std::move(body);
  return run(t.RoundTrip(core::Context::WithTimeout(core::Context::Background(), 10s), req));
}

TEST(Http1Transport, InterimAnswersAreSkippedNotTakenForTheResponse) {
  struct Case {
    const char* name;
    std::string first;
  } cases[] = {
      {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"103 Early Hints", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"},
      {"two interim answers", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first answer carries the interim answers before the real 200. The second request must
    // read the second entry, so no interim bytes may be left on the connection.
    ScriptedServer server(
        {c.first + "HTTP/1.1 200 OK\r\nX-Which: first\r\nContent-Length: 5\r\n\r\nfirst",
         "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"});
    auto t = NewHttp1Transport(loopbackDial(server.Port()));
    auto [ec, resp] = get(*t, "http://service.test/one", "POST", "data");
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(resp.StatusCode, 200);
    EXPECT_EQ(resp.Get("X-Which"), "first");
    EXPECT_EQ(resp.Body, "first");
    // The next request on the kept connection gets its own answer.
    std::tie(ec, resp) = get(*t, "http://service.test/two");
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(resp.Body, "second");
    // One accept shows the connection was kept across both requests.
    EXPECT_EQ(server.Accepted(), 1);
  }
}

TEST(Http1Transport, RequestsBeastCannotSerializeFailWithoutReachingTheServer) {
  ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  auto t = NewHttp1Transport(loopbackDial(server.Port()));
  // TRACE with a body must fail with bad_request before any dial, as 0 accepts shows. Without a
  // body, the same method succeeds.
  auto [ec, resp] = get(*t, "http://service.test/", "TRACE", "a body");
  EXPECT_EQ(ec, Errc::bad_request) << ec.message();
  EXPECT_EQ(server.Accepted(), 0);
  std::tie(ec, resp) = get(*t, "http://service.test/", "TRACE");
  EXPECT_FALSE(ec) << ec.message();
}

TEST(Http1Transport, BodiesAndHeadsOverTheLimitFail) {
  std::string big(3000, 'x');
  struct Case {
    const char* name;
    std::string answer;
    std::error_code want;
  } cases[] = {
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + big,
       Errc::body_too_large},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + big + "\r\n0\r\n\r\n",
       Errc::body_too_large},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, Errc::body_too_large},
      {"head", "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 0\r\n\r\n",
       Errc::protocol},
      {"at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n\r\n" + big.substr(0, 2048), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.answer});
    auto t =
        NewHttp1Transport(loopbackDial(server.Port()), {}, {.MaxBody = 2048, .MaxHeader = 2048});
    auto [ec, resp] = get(*t, "http://service.test/");
    EXPECT_EQ(ec, c.want) << ec.message();
  }
}

// A body sink that keeps what it gets, or fails once it holds `failAfter`.
struct Collected {
  // Both are shared pointers, so the copied sink and the test see the same data. statuses records
  // a status only when it differs from the previous one.
  std::shared_ptr<std::string> body = std::make_shared<std::string>();
  std::shared_ptr<std::vector<int>> statuses = std::make_shared<std::vector<int>>();
  BodySink Sink(std::size_t failAfter = SIZE_MAX) {
    return [b = body, st = statuses, failAfter](int status,
                                                std::string_view piece) -> std::error_code {
      if (st->empty() || st->back() != status) st->push_back(status);
      b->append(piece);
      // Fails once the collected size reaches failAfter. The default SIZE_MAX never trips.
      if (b->size() >= failAfter) return std::make_error_code(std::errc::file_too_large);
      return {};
    };
  }
};

std::pair<std::error_code, HttpResponse> getInto(HttpTransport& t, std::string url, BodySink sink) {
  HttpRequest req;
  req.Url = std::move(url);
  req.Sink = std::move(sink);
  return run(t.RoundTrip(core::Context::WithTimeout(core::Context::Background(), 10s), req));
}

TEST(Http1Transport, StreamedBodiesPassTheLimitWhole) {
  std::string big;
  // 30000 bytes cycling through a to z, so misordered pieces would not compare equal.
  for (int i = 0; i < 30000; ++i) big += static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string answer;
    int status;
  } cases[] = {
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 30000\r\n\r\n" + big, 200},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2710\r\n" + big.substr(0, 10000) +
           "\r\n4e20\r\n" + big.substr(10000) + "\r\n0\r\n\r\n",
       200},
      {"after an interim answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 30000\r\n\r\n" + big, 200},
      {"error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 30000\r\n\r\n" + big, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.answer});
    // A sink takes the body past MaxBody 2048. statuses holding one entry shows interim answers
    // never reach the sink, and the 404 body streams too.
    auto t = NewHttp1Transport(loopbackDial(server.Port()), {}, {.MaxBody = 2048});
    Collected got;
    auto [ec, resp] = getInto(*t, "http://service.test/", got.Sink());
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(resp.StatusCode, c.status);
    EXPECT_TRUE(resp.Body.empty());
    EXPECT_TRUE(*got.body == big) << got.body->size();
    EXPECT_EQ(*got.statuses, std::vector<int>{c.status});
  }
  // The sink's error ends the request with it.
  ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 30000\r\n\r\n" + big});
  auto t = NewHttp1Transport(loopbackDial(server.Port()), {}, {});
  Collected got;
  // The sink fails after about 1000 bytes, and its error ends the round trip. IdleConns 0 shows
  // the half-read connection is not pooled.
  auto [ec, resp] = getInto(*t, "http://service.test/", got.Sink(1000));
  EXPECT_EQ(ec, std::errc::file_too_large) << ec.message();
  EXPECT_EQ(t->IdleConns(), 0u);
}

// nginx speaking HTTP/2 without TLS (prior knowledge) on a loopback port.
class Nginx {
 public:
  Nginx() {
    // "big" is 3 << 20 = 3,145,728 bytes, three times the 1 << 20 limit used below.
    std::ofstream(dir_.file("small")) << "small";
    std::ofstream(dir_.file("big")) << std::string(3 << 20, 'b');
    // Binding port 0 and closing finds a port that is free at that moment for nginx to listen on.
    tcp::acceptor probe(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = std::to_string(probe.local_endpoint().port());
    probe.close();
    std::string d = dir_.path();
    // Runs in the foreground without a master and keeps pid, logs and temp files inside the test
    // directory. A plain listen with http2 serves HTTP/2 without TLS.
    std::ofstream(dir_.file("nginx.conf"))
        << "daemon off; master_process off; pid " << d << "/nginx.pid; error_log stderr;\n"
        << "events {}\nhttp {\n access_log off;\n client_body_temp_path " << d << ";\n"
        << " proxy_temp_path " << d << "; fastcgi_temp_path " << d << "; uwsgi_temp_path " << d
        << "; scgi_temp_path " << d << ";\n"
        << " server { listen 127.0.0.1:" << port_ << " http2; root " << d << "; }\n}\n";
    std::string conf = dir_.file("nginx.conf");
    const char* argv[] = {"nginx", "-e", "stderr", "-p", d.c_str(), "-c", conf.c_str(), nullptr};
    ok_ = ::posix_spawnp(&pid_, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) == 0;
    // Polls up to 200 × 20 ms = 4 s for the port to accept. A failed spawn or no listener leaves
    // ok_ false.
    for (int i = 0; ok_ && i < 200; ++i) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::stoi(port_)), ec);
      if (!ec) return;
      std::this_thread::sleep_for(20ms);
    }
    ok_ = false;
  }
  // SIGTERM and waitpid reap nginx in the destructor body, which runs before dir_ is destroyed.
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ok() const { return ok_; }
  const std::string& Port() const { return port_; }

 private:
  TestDir dir_;
  asio::io_context io_;
  std::string port_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST(Http2Transport, BodyOverTheLimitFailsAndTheConnectionCarriesOn) {
  Nginx nginx;
  if (!nginx.Ok()) GTEST_SKIP() << "nginx did not start";
  auto t = NewHttp2Transport(loopbackDial(nginx.Port()), {}, {.MaxBody = 1 << 20});
  auto [ec, resp] = get(*t, "http://service.test/big");
  // The 3 MiB body exceeds the 1 MiB limit. The error leaves resp.Body empty, and the next request
  // reuses the same single connection.
  EXPECT_EQ(ec, Errc::body_too_large) << ec.message();
  EXPECT_TRUE(resp.Body.empty());
  std::tie(ec, resp) = get(*t, "http://service.test/small");
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_EQ(resp.Body, "small");
  EXPECT_EQ(t->OpenConns(), 1u);
}

TEST(Http2Transport, StreamedBodyPassesTheLimitAndASinkErrorResetsOnlyItsStream) {
  Nginx nginx;
  if (!nginx.Ok()) GTEST_SKIP() << "nginx did not start";
  auto t = NewHttp2Transport(loopbackDial(nginx.Port()), {}, {.MaxBody = 1 << 20});
  Collected got;
  auto [ec, resp] = getInto(*t, "http://service.test/big", got.Sink());
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_TRUE(resp.Body.empty());
  EXPECT_TRUE(*got.body == std::string(3 << 20, 'b')) << got.body->size();
  EXPECT_EQ(*got.statuses, std::vector<int>{200});

  Collected stopped;
  // The sink fails near 100000 bytes. Only that stream ends, and the small request still runs over
  // the one open connection.
  std::tie(ec, resp) = getInto(*t, "http://service.test/big", stopped.Sink(100000));
  EXPECT_EQ(ec, std::errc::file_too_large) << ec.message();
  std::tie(ec, resp) = get(*t, "http://service.test/small");
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(resp.Body, "small");
  EXPECT_EQ(t->OpenConns(), 1u);
}

// A dial (or an edge handout) that hangs until the test lets it go.
struct HangingDial {
  // Closing the signal completes async_receive with an error, which as_tuple swallows. Every
  // waiting handout then returns eof with a null connection.
  std::shared_ptr<core::Signal> release =
      std::make_shared<core::Signal>(core::Runtime::Get().Executor(), 1);
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  EdgeHandout Handout() {
    return [r = release, calls = calls](std::string, int) -> asio::awaitable<ConnResult> {
      ++*calls;
      co_await r->async_receive(asio::as_tuple(asio::use_awaitable));
      co_return ConnResult{core::Errc::eof, nullptr};
    };
  }
  // Adapts the handout to a DialFunc, passing the port and a count of 1.
  DialFunc Dial() {
    return [h = Handout()](core::ContextPtr, std::string, std::string port,
                           bool) -> asio::awaitable<ConnResult> { co_return co_await h(port, 1); };
  }
  void WaitCalls(int n) {
    // Polls up to 500 × 10 ms = 5 s.
    for (int i = 0; i < 500 && *calls < n; ++i) std::this_thread::sleep_for(10ms);
  }
  void Release() { release->close(); }
};

TEST(Http2Transport, RequestWaitingForAnotherRequestsDialKeepsItsDeadline) {
  HangingDial dial;
  auto t = NewHttp2Transport(dial.Dial());
  HttpRequest req;
  req.Url = "https://service.test/";
  auto first = asio::co_spawn(core::Runtime::Get().NewStrand(),
                              t->RoundTrip(core::Context::Background(), req), asio::use_future);
  dial.WaitCalls(1);
  ASSERT_EQ(*dial.calls, 1);
  // Issued while the first request's dial hangs. It must give up at its own 200 ms deadline
  // instead of waiting on that dial.
  auto second = asio::co_spawn(
      core::Runtime::Get().NewStrand(),
      t->RoundTrip(core::Context::WithTimeout(core::Context::Background(), 200ms), req),
      asio::use_future);
  // Ends by its own deadline while the first request's dial still hangs.
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(second.get().first, core::Errc::deadline_exceeded);
  dial.Release();
  // The first request gets the dial's eof only after release.
  EXPECT_EQ(first.get().first, core::Errc::eof);
}

TEST(EdgeDial, HandoutIsBoundedByTheRequestsDeadline) {
  HangingDial handout;
  auto dial = EdgeDial(handout.Handout(), Methods());
  // The 200 ms deadline must end the dial even though the handout never returns by itself. calls
  // being 1 shows the handout was reached.
  auto ctx = core::Context::WithTimeout(core::Context::Background(), 200ms);
  auto result = asio::co_spawn(core::Runtime::Get().NewStrand(),
                               dial(ctx, "service.test", "443", true), asio::use_future);
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get().first, core::Errc::deadline_exceeded);
  EXPECT_EQ(*handout.calls, 1);
  handout.Release();
}

}  // namespace
