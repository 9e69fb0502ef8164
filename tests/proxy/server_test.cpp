/*
 * Drives the proxy listener end to end over loopback. Origin runs an HTTP responder and an echo
 * server on its own io_context thread. Proxy builds a Router and a Listener that dial directly.
 * Clients push SOCKS5 and HTTP traffic through the listener, either as curl run through popen or
 * as blocking sockets on gPlain. Tests then check what the origin saw (LastHead) or everything the
 * client reads until the proxy closes. Further tests cover connection limits, credentials read
 * from settings, pipe use by idle relays, the port Listen picks, and the ConnTable rows that
 * record, count and reset relayed connections.
 */
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/log_capture.h"
#include "common/test_dir.h"
#include "fakes.h"
#include "platform/protect.h"
#include "proxy/server.h"
#include "util/settings.h"

namespace {

using namespace fakes;

// A loopback origin on a thread of its own. HTTP: answers every request
// with "<method> <target> <body bytes>" and closes. Echo: sends back
// whatever arrives.
class Origin {
 public:
  // Both acceptors are already bound to ephemeral loopback ports by their member initialisers. The
  // accepts are queued before the io thread starts, so run() finds pending work and does not
  // return at once.
  Origin() {
    http_.listen();
    echo_.listen();
    acceptHttp();
    acceptEcho();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping io_ and joining ends both accept loops. Detached HTTP threads capture this, so the
  // destructor then waits (at most 30 s) until serving_ reaches zero before mu_ and lastHead_ go
  // away. Echo threads capture only their socket and need no such wait.
  ~Origin() {
    io_.stop();
    thread_.join();
    // Each HTTP exchange answers and closes, so its thread ends soon.
    std::unique_lock lock(mu_);
    done_.wait_for(lock, std::chrono::seconds(30), [this] { return serving_ == 0; });
  }
  std::uint16_t HttpPort() const { return http_.local_endpoint().port(); }
  std::uint16_t EchoPort() const { return echo_.local_endpoint().port(); }
  // Returned as a copy under mu_ because serveHttp threads write it concurrently. It holds the
  // head of the most recent request, including its closing CRLFCRLF.
  std::string LastHead() {
    std::lock_guard lock(mu_);
    return lastHead_;
  }

 private:
  // serving_ is raised under mu_ before the thread starts, so the destructor cannot see zero while
  // an exchange is about to begin. The handler re-arms itself even after an error; the loop ends
  // only when io_ stops.
  void acceptHttp() {
    http_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (!ec) {
        std::lock_guard lock(mu_);
        ++serving_;
        std::thread([this, s = std::move(s)]() mutable {
          serveHttp(std::move(s));
          std::lock_guard lock(mu_);
          --serving_;
          done_.notify_all();
        }).detach();
      }
      acceptHttp();
    });
  }
  // Each echo connection loops read_some and write on a detached thread until either fails, which
  // happens on peer close or reset.
  void acceptEcho() {
    echo_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (!ec) {
        std::thread([s = std::move(s)]() mutable {
          char buf[65536];
          boost::system::error_code e;
          for (;;) {
            auto n = s.read_some(asio::buffer(buf), e);
            if (e) break;
            asio::write(s, asio::buffer(buf, n), e);
            if (e) break;
          }
        }).detach();
      }
      acceptEcho();
    });
  }
  // Reads the head up to CRLFCRLF, then exactly the body bytes still owed by Content-Length (0
  // when absent). It replies with the request line minus its version plus the body byte count.
  // Example: Content-Length 11 with 5 body bytes arriving alongside the head gives have=5 and a
  // 6-byte rest read, so the reply reports min(5,11)+6 = 11.
  void serveHttp(tcp::socket s) {
    std::string data;
    boost::system::error_code ec;
    auto headEnd = asio::read_until(s, asio::dynamic_buffer(data), "\r\n\r\n", ec);
    if (ec) return;
    std::string head = data.substr(0, headEnd);
    {
      std::lock_guard lock(mu_);
      lastHead_ = head;
    }
    std::size_t length = 0;
    auto cl = head.find("Content-Length: ");
    // The match is case-sensitive, and 16 is the length of "Content-Length: ". stoul stops at the
    // CR after the digits.
    if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
    std::size_t have = data.size() - headEnd;
    std::vector<char> rest(length > have ? length - have : 0);
    auto got = asio::read(s, asio::buffer(rest), ec);
    // Keeps method and target only: "GET /page HTTP/1.1" becomes "GET /page".
    auto line = head.substr(0, head.find(" HTTP/"));
    std::string body = line + " " + std::to_string(std::min(have, length) + got);
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
    asio::write(s, asio::buffer(resp), ec);
    // Half-closes after the response so the client sees the end of stream that Connection: close
    // announced.
    s.shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::io_context io_;
  tcp::acceptor http_{io_, {asio::ip::address_v4::loopback(), 0}};
  tcp::acceptor echo_{io_, {asio::ip::address_v4::loopback(), 0}};
  std::mutex mu_;
  std::string lastHead_;
  // HTTP exchanges still running on threads of their own.
  int serving_ = 0;
  std::condition_variable done_;
  std::thread thread_;
};

// Returns everything the command wrote to stdout. When status is given it receives pclose's wait
// status, which is 0 only for a normal exit with code 0.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

// The listener with route selection that dials directly through the system
// resolver (no server selected), as before a login.
struct Proxy {
  // Members are destroyed in reverse order, so listener and router go before rt; the destructor
  // also closes the listener explicitly first.
  core::Runtime rt{2};
  proxy::Router router;
  std::shared_ptr<proxy::Listener> listener;

  explicit Proxy(proxy::RouteDeps deps = direct(), proxy::ServerTimes times = fast())
      : Proxy(std::move(deps), config(times)) {}
  // Listens on port 0 so the system chooses a free port; Addr and Endpoint read it back from the
  // listener.
  Proxy(proxy::RouteDeps deps, proxy::ServerConfig config,
        asio::ip::address addr = asio::ip::address_v4::loopback())
      : router(std::move(deps)) {
    listener = proxy::Listener::Listen(rt.Executor(), addr, 0, router, std::move(config));
    listener->Start();
  }
  ~Proxy() { listener->Close(); }
  // Default dependencies with hasServer forced false, so route selection has no server to use and
  // dials directly. Rows made this way carry RouteReason::noServer.
  static proxy::RouteDeps direct() {
    auto d = proxy::RouteDeps::Default();
    d.hasServer = [] { return false; };
    return d;
  }
  static proxy::ServerConfig config(proxy::ServerTimes times, proxy::ServerLimits limits = {},
                                    std::optional<proxy::ProxyCredentials> auth = {}) {
    proxy::ServerConfig c;
    c.times = times;
    c.limits = limits;
    c.auth = std::move(auth);
    return c;
  }
  // Only relay.closeWait is shortened, to 50 ms, so relays wind down quickly after a close; every
  // other time keeps its default.
  static proxy::ServerTimes fast() {
    proxy::ServerTimes t;
    t.relay.closeWait = std::chrono::milliseconds(50);
    return t;
  }
  std::string Addr() const { return listener->Address(); }
  tcp::endpoint Endpoint() const { return {asio::ip::address_v4::loopback(), listener->Port()}; }
};

// The cases cover SOCKS5 with proxy-side and client-side resolution, HTTP absolute form with a
// mixed-case host, a CONNECT tunnel (-p), and a POST of the 11 piped bytes. Only --data-binary @-
// reads stdin, so the other cases report 0 body bytes.
TEST(Server, CurlThroughSocks5AndHttp) {
  Origin origin;
  Proxy px;
  auto o = std::to_string(origin.HttpPort());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--socks5-hostname " + px.Addr() + " http://localhost:" + o + "/page", "GET /page 0"},
      {"--socks5 " + px.Addr() + " http://127.0.0.1:" + o + "/ip", "GET /ip 0"},
      {"-x http://" + px.Addr() + " http://LocalHost:" + o + "/abs?q=1", "GET /abs?q=1 0"},
      {"-p -x http://" + px.Addr() + " http://localhost:" + o + "/tunnel", "GET /tunnel 0"},
      {"--data-binary @- -x http://" + px.Addr() + " http://127.0.0.1:" + o + "/post",
       "POST /post 11"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args);
    int status = 0;
    // Merging stderr into out makes any curl error message fail the comparison with its text.
    auto out = run("printf 'hello world' | curl -sS --max-time 10 " + args + " 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, want);
  }
  // The origin saw an origin-form request with hop-by-hop fields removed.
  run("curl -sS --max-time 10 -H 'Proxy-Connection: keep-alive' -x http://" + px.Addr() +
      " http://localhost:" + o + "/h");
  auto head = origin.LastHead();
  // rfind(prefix, 0) == 0 is a prefix test: the head must begin with the origin-form request line
  // followed directly by Host.
  EXPECT_EQ(head.rfind("GET /h HTTP/1.1\r\nHost: localhost:" + o + "\r\n", 0), 0u) << head;
  EXPECT_EQ(head.find("Proxy-Connection"), std::string::npos) << head;
  // The proxy must send Connection: close to the origin even though the client asked for
  // keep-alive.
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
}

// An upload whose client ends its stream cleanly arrives whole, through the
// splice relay (SOCKS5) and the relay pair (HTTP absolute form).
TEST(Server, UploadArrivesWhole) {
  Origin origin;
  Proxy px;
  TestDir dir;
  auto file = dir.file("upload.bin");
  {
    std::ofstream f(file, std::ios::binary);
    // Eight 1 MiB chunks make 8 × 1048576 = 8388608 bytes, the count the origin reports back.
    std::string chunk(1 << 20, 'u');
    for (int i = 0; i < 8; ++i) f << chunk;
  }
  auto o = std::to_string(origin.HttpPort());
  for (const std::string& via : {"--socks5-hostname " + px.Addr(), "-x http://" + px.Addr()}) {
    SCOPED_TRACE(via);
    auto out = run("curl -sS --max-time 20 --data-binary @" + file + " " + via +
                   " http://localhost:" + o + "/up 2>&1");
    EXPECT_EQ(out, "POST /up 8388608");
  }
}

// Shared io_context for blocking client sockets; it is never run, because only synchronous calls
// use it.
asio::io_context gPlain;

tcp::socket connectTo(const tcp::endpoint& ep) {
  tcp::socket s(gPlain);
  s.connect(ep);
  return s;
}

// Bytes until the proxy closes the connection (or 2 s pass).
std::string drain(tcp::socket& s) {
  // A 2 s SO_RCVTIMEO turns a stalled read into an error instead of a hang. Any error ends the
  // loop: EOF, reset or time-out. A failing read_some returns 0 bytes, so appending before the
  // check adds nothing.
  std::string out;
  ::timeval tv{2, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    auto n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Big-endian order as SOCKS5 carries ports: 8080 (0x1F90) becomes bytes 0x1F, 0x90.
std::string portBytes(std::uint16_t p) { return bytes({p >> 8, p & 0xff}); }

TEST(Server, Socks5Exchanges) {
  Origin origin;
  Proxy px;
  auto echo = portBytes(origin.EchoPort());
  // A SOCKS5 CONNECT to the IPv4 loopback address at the echo port. okReply is the two-byte method
  // choice followed by a success reply that repeats the same address and port, so any payload
  // after it comes back from the echo origin.
  auto connectReq = bytes({5, 1, 0, 1, 127, 0, 0, 1}) + echo;
  auto okReply = bytes({5, 0}) + bytes({5, 0, 0, 1, 127, 0, 0, 1}) + echo;

  struct Case {
    const char* name;
    std::string send;
    bool bytewise;
    std::string want;  // everything received until the close
  };
  const std::vector<Case> cases = {
      {"greeting, request and payload in one write", bytes({5, 1, 0}) + connectReq + "payload",
       false, okReply + "payload"},
      {"one byte per write", bytes({5, 2, 0, 2}) + connectReq + "ping", true, okReply + "ping"},
      {"name, reply carries it as sent", bytes({5, 1, 0, 5, 1, 0, 3, 9}) + "LocalHost" + echo + "x",
       false, bytes({5, 0, 5, 0, 0, 3, 9}) + "LocalHost" + echo + "x"},
      {"bad version", bytes({4, 1, 0}), false, ""},
      {"BIND closed without a reply", bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1}) + echo, false,
       bytes({5, 0})},
      {"UDP ASSOCIATE closed without a reply", bytes({5, 1, 0, 5, 3, 0, 1, 127, 0, 0, 1}) + echo,
       false, bytes({5, 0})},
      {"unknown address type", bytes({5, 1, 0, 5, 1, 0, 9, 1, 2}), false, bytes({5, 0})},
      {"unreachable destination: success, then closed",
       bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 1}), false,
       bytes({5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connectTo(px.Endpoint());
    // One byte per write with 2 ms gaps makes the handshake parser meet every possible split of
    // greeting and request.
    if (c.bytewise) {
      for (char ch : c.send) {
        asio::write(s, asio::buffer(&ch, 1));
        std::this_thread::sleep_for(2ms);
      }
    } else {
      asio::write(s, asio::buffer(c.send));
    }
    // The proxy may have closed already (a refused request): no error then.
    boost::system::error_code ignored;
    // Half-closing our side lets the relay finish after the echo, so drain ends at the proxy's
    // close rather than at its time-out.
    s.shutdown(tcp::socket::shutdown_send, ignored);
    EXPECT_EQ(drain(s), c.want);
  }
}

// refused.example is given a refusing rule. The SOCKS5 client still gets a success reply repeating
// its name and port 443 (bytes 1,187 = 256+187), followed by the close.
TEST(Server, RefusedStreamGetsSuccessThenClose) {
  World w;
  w.rules = {{"refused.example", '0'}};
  Proxy px(w.Deps());
  auto s = connectTo(px.Endpoint());
  asio::write(s,
              asio::buffer(bytes({5, 1, 0, 5, 1, 0, 3, 15}) + "refused.example" + bytes({1, 187})));
  EXPECT_EQ(drain(s), bytes({5, 0, 5, 0, 0, 3, 15}) + "refused.example" + bytes({1, 187}));

  // An HTTP client is told why.
  auto h = connectTo(px.Endpoint());
  asio::write(h, asio::buffer(std::string("GET http://refused.example/ HTTP/1.1\r\n\r\n")));
  EXPECT_EQ(drain(h).rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u);
}

// Each reply must start with the given status line. The cases are an origin-form target sent to a
// proxy, a host containing a backslash, a chunked upload, and a head of kMaxHttpHead bytes that
// never ends.
TEST(Server, HttpErrors) {
  Proxy px;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"CONNECT a\\b:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST http://x.example/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 411 Length Required\r\n"},
      {"GET http://x.example/ HTTP/1.1\r\nX: " + std::string(proxy::kMaxHttpHead, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& [req, want] : cases) {
    auto s = connectTo(px.Endpoint());
    asio::write(s, asio::buffer(req));
    EXPECT_EQ(drain(s).rfind(want, 0), 0u) << req;
  }
}

// A client that connects and says nothing is closed after the handshake
// deadline, in both protocols.
TEST(Server, SilentClientsAreClosed) {
  auto times = Proxy::fast();
  times.handshake = std::chrono::milliseconds(200);
  Proxy px(Proxy::direct(), times);
  // Three silences, all closed by the 200 ms handshake deadline: no bytes at all, a partial SOCKS5
  // greeting, and a partial HTTP request line.
  for (std::string partial : {std::string(), bytes({5, 1}), std::string("GET http://x/ HTT")}) {
    auto s = connectTo(px.Endpoint());
    if (!partial.empty()) asio::write(s, asio::buffer(partial));
    // The proxy ends the connection itself; our own receive time-out (far
    // beyond the handshake deadline) would show as "would block".
    ::timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) s.read_some(asio::buffer(buf), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset)
        << partial << ": " << ec.message();
  }
}

// Connections beyond the limit are closed at accept without a byte; once one
// ends, the next is served. Loopback clients count toward the total.
TEST(Server, ConnectionLimit) {
  LogCapture log;
  proxy::ServerLimits limits;
  limits.total = 2;
  Proxy px(Proxy::direct(), Proxy::config(Proxy::fast(), limits));
  // Sends a SOCKS5 greeting and expects the two-byte reply 5,0. A connection closed at accept
  // reads EOF here and yields false.
  auto greeted = [](tcp::socket& s) {
    asio::write(s, asio::buffer(bytes({5, 1, 0})));
    char reply[2] = {};
    boost::system::error_code ec;
    asio::read(s, asio::buffer(reply), ec);
    return !ec && reply[0] == 5 && reply[1] == 0;
  };
  auto a = connectTo(px.Endpoint());
  auto b = connectTo(px.Endpoint());
  EXPECT_TRUE(greeted(a));
  EXPECT_TRUE(greeted(b));
  // With total = 2 and a and b held, each extra connection must be closed having received no byte.
  for (int i = 0; i < 3; ++i) {
    auto over = connectTo(px.Endpoint());
    EXPECT_EQ(drain(over), "") << i;
  }
  // Three refusals within a second make one log line.
  auto text = log.Text();
  EXPECT_NE(
      text.find("proxy connection limit (total): closed 1 at accept, the last from 127.0.0.1"),
      std::string::npos)
      << text;
  // A second search starting one past the first match must find nothing, which proves the three
  // refusals left a single limit line.
  EXPECT_EQ(text.find("proxy connection limit", text.find("proxy connection limit") + 1),
            std::string::npos)
      << text;
  a.close();
  bool served = false;
  // Closing a frees its slot asynchronously, so this retries for up to 50 × 20 ms = 1 s. Each
  // refused attempt is closed when next goes out of scope.
  for (int i = 0; i < 50 && !served; ++i) {
    std::this_thread::sleep_for(20ms);
    auto next = connectTo(px.Endpoint());
    served = greeted(next);
  }
  EXPECT_TRUE(served);
}

TEST(ConnCounter, PerAddressAndTotal) {
  auto c = std::make_shared<proxy::ConnCounter>(proxy::ServerLimits{.perPeer = 2, .total = 4});
  auto ip = [](const char* t) { return asio::ip::make_address(t); };
  const char* why = "";
  std::vector<std::unique_ptr<proxy::ConnCounter::Slot>> held;
  held.push_back(c->Take(ip("192.168.1.20"), why));
  held.push_back(c->Take(ip("::ffff:192.168.1.20"), why));  // the same address
  EXPECT_TRUE(held[0] && held[1]);
  EXPECT_FALSE(c->Take(ip("192.168.1.20"), why));
  EXPECT_STREQ(why, "per address");
  held.push_back(c->Take(ip("192.168.1.21"), why));
  // Loopback has no limit of its own, only the total.
  held.push_back(c->Take(ip("127.0.0.1"), why));
  EXPECT_TRUE(held[2] && held[3]);
  EXPECT_FALSE(c->Take(ip("127.0.0.1"), why));
  EXPECT_STREQ(why, "total");
  held.erase(held.begin());
  EXPECT_TRUE(c->Take(ip("192.168.1.20"), why));
}

// Credentials ask nothing of loopback clients.
TEST(Server, LoopbackClientsAreNotAskedToLogIn) {
  Origin origin;
  // Credentials u/p are configured but curl sends none; loopback clients must still get through
  // over both SOCKS5 and HTTP.
  Proxy px(Proxy::direct(), Proxy::config(Proxy::fast(), {}, proxy::ProxyCredentials{"u", "p"}));
  auto o = std::to_string(origin.HttpPort());
  for (const std::string& via : {"--socks5 " + px.Addr(), "-x http://" + px.Addr()}) {
    EXPECT_EQ(run("curl -sS --max-time 10 " + via + " http://127.0.0.1:" + o + "/x 2>&1"),
              "GET /x 0")
        << via;
  }
}

// Settings to listener: AllowLan, and the credentials in the clear or
// protected for this user.
TEST(Server, SetupFromSettings) {
  // Points the protection key at this test's directory and restores the path at the end, so
  // Protect here and the loaded settings share one key.
  TestDir dir;
  platform::SetProtectionKeyPath(dir.file("home/user.key"));
  const std::string sealed = platform::Protect("pa:ss word", "ProxyPassword");
  // Sealed with "p" rather than "ProxyPassword" as its second argument, so it must not decrypt as
  // ProxyPassword.
  const std::string elsewhere = platform::Protect("pa:ss word", "p");
  ASSERT_EQ(sealed.rfind("vxp1:", 0), 0u);
  using Creds = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string json;
    bool lan;
    Creds auth;
    const char* logged = "";
  };
  const std::vector<Case> cases = {
      {"none", "", true, std::nullopt},
      {"AllowLan false", R"({"AllowLan":false})", false, std::nullopt},
      {"in the clear", R"({"ProxyUser":"me","ProxyPassword":"pa:ss word"})", true,
       Creds({"me", "pa:ss word"})},
      {"protected", R"({"ProxyUser":"me","ProxyPassword":")" + sealed + R"("})", true,
       Creds({"me", "pa:ss word"})},
      {"protected for another place",
       R"({"ProxyUser":"me","ProxyPassword":")" + elsewhere + R"(","AllowLan":false})", false,
       Creds({"", ""}), "ProxyPassword does not decrypt"},
      {"user alone", R"({"ProxyUser":"me"})", true, Creds({"", ""}),
       "ProxyUser and ProxyPassword go together"},
      {"bad values", R"({"AllowLan":"no","ProxyUser":"me","ProxyPassword":42})", true,
       Creds({"", ""}), "settings.json bad value:AllowLan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TestDir data;
    if (!c.json.empty()) {
      std::ofstream(data.file("settings.json")) << c.json;
    }
    auto setup = proxy::SetupFromSettings(util::LoadSettings(data.path()));
    // A missing or invalid AllowLan leaves the listen address at :: (see the "bad values" case);
    // false gives 127.0.0.1. Credentials that fail still produce an auth value, with an empty user
    // and password.
    EXPECT_EQ(setup.listen.to_string(), c.lan ? "::" : "127.0.0.1");
    EXPECT_EQ(setup.config.auth.has_value(), c.auth.has_value());
    if (setup.config.auth && c.auth) {
      EXPECT_EQ(setup.config.auth->user, c.auth->first);
      EXPECT_EQ(setup.config.auth->password, c.auth->second);
    }
    auto text = log.Text();
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    // No case may write any part of the password to the log.
    EXPECT_EQ(text.find("pa:ss"), std::string::npos) << text;
  }
  platform::SetProtectionKeyPath("");
}

// Pipes held by this process.
int openPipes() {
  // Counts descriptors in /proc/self/fd whose link target starts with "pipe:", the Linux form for
  // anonymous pipes. Entries that cannot be read, such as one closed mid-scan, are skipped.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("pipe:")) ++n;
  }
  return n;
}

// Clients that send greeting and request in one write and then nothing, to a
// server that says nothing: their relays wait with no pipe, even when the
// loop reported the client readable before the handshake read its bytes.
TEST(Server, IdleRelaysHoldNoPipes) {
  Proxy px;
  asio::io_context io;
  // The kernel completes connections to a listening socket up to its backlog without accept, so
  // each CONNECT succeeds and its relay then waits on a peer that never sends.
  tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});  // never accepts
  const auto port = silent.local_endpoint().port();
  const int before = openPipes();
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 200; ++i) {
    auto s = connectTo(px.Endpoint());
    asio::write(s, asio::buffer(bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1,
                                       static_cast<std::uint8_t>(port >> 8),
                                       static_cast<std::uint8_t>(port & 0xff)})));
    // 12 bytes: 2 for the method reply plus 10 for an IPv4 success reply.
    char reply[12];
    asio::read(s, asio::buffer(reply));
    ASSERT_EQ(reply[1], 0) << "request " << i << " refused";
    clients.push_back(std::move(s));
  }
  // Lets the 200 relays settle before counting. Each pipe pair holds two descriptors, so 8 cached
  // pairs allow 16.
  std::this_thread::sleep_for(300ms);
  // The pipe cache may keep up to 8 pairs.
  EXPECT_LE(openPipes() - before, 16);
}

// With the requested port held by another acceptor, Listen must pick a higher one. Address
// brackets an IPv6 host.
TEST(Server, ListensOnTheNextFreePort) {
  core::Runtime rt{1};
  proxy::Router router(Proxy::direct());
  tcp::acceptor taken(gPlain, {asio::ip::address_v4::loopback(), 0});
  auto port = taken.local_endpoint().port();
  auto l = proxy::Listener::Listen(rt.Executor(), asio::ip::address_v4::loopback(), port, router);
  ASSERT_TRUE(l);
  EXPECT_GT(l->Port(), port);
  EXPECT_EQ(l->Address(), "127.0.0.1:" + std::to_string(l->Port()));
  auto any = proxy::Listener::Listen(rt.Executor(), asio::ip::address_v6::any(), 0, router);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->Address().rfind("[::]:", 0), 0u);
}

TEST(Server, RestartGetsItsPortBackWhileOldConnectionsWait) {
  core::Runtime rt{1};
  proxy::Router router(Proxy::direct());
  // A connection the listening side closed first stays in TIME_WAIT on the
  // listener's port after the listener is gone.
  std::uint16_t port;
  {
    tcp::acceptor first(gPlain, {asio::ip::address_v4::loopback(), 0});
    port = first.local_endpoint().port();
    tcp::socket client(gPlain);
    client.connect(first.local_endpoint());
    tcp::socket served = first.accept();
    // The server side closes first, so when the client reads EOF the server's end is left in
    // TIME_WAIT on port. Listen must still bind that exact port, while a second Listen on the port
    // now held by l moves upward.
    served.close();
    char b;
    boost::system::error_code ec;
    client.read_some(asio::buffer(&b, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  auto l = proxy::Listener::Listen(rt.Executor(), asio::ip::address_v4::loopback(), port, router);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Port(), port);
  // A second listener on a port in use still moves on.
  auto second =
      proxy::Listener::Listen(rt.Executor(), asio::ip::address_v4::loopback(), port, router);
  ASSERT_TRUE(second);
  EXPECT_GT(second->Port(), port);
}

}  // namespace

namespace conns_view {

// Polls until `pred` holds or two seconds pass.
template <typename Pred>
bool eventually(Pred pred) {
  // 200 polls × 10 ms is about 2 s, followed by one last check so that a predicate turning true at
  // the deadline still counts.
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

}  // namespace conns_view

// Each way into the proxy port registers its connection with where it came
// from, the destination as asked, the route and why, and counts what the
// relay moved both ways (the splice relay and the relay pair); a reset of
// the row resets the application's connection and the row leaves the table
// with its bytes kept in the totals.
TEST(Server, ConnectionsAreRegisteredCountedAndReset) {
  using conns_view::eventually;
  Origin origin;
  auto echo = std::to_string(origin.EchoPort());
  struct Case {
    const char* name;
    std::string hello;  // what the client sends before the payload
    std::size_t helloReply;
    proxy::ConnSource source;
    std::string host;
  };
  // helloReply is the byte count before the echo starts: 12 for the IPv4 SOCKS5 case (2 + 10),
  // 2+5+9+2 = 18 for the name form (method reply, five fixed reply bytes including the name
  // length, the 9-byte name, the port), and 39 for the proxy's CONNECT response.
  const std::vector<Case> cases = {
      {"SOCKS5 by address (splice relay)",
       bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(origin.EchoPort()), 12,
       proxy::ConnSource::socks5, "127.0.0.1"},
      {"SOCKS5 by name",
       bytes({5, 1, 0, 5, 1, 0, 3, 9}) + "localhost" + portBytes(origin.EchoPort()), 2 + 5 + 9 + 2,
       proxy::ConnSource::socks5, "localhost"},
      {"HTTP CONNECT with early bytes (relay pair)",
       "CONNECT 127.0.0.1:" + echo + " HTTP/1.1\r\nHost: x\r\n\r\nearly", 39,
       proxy::ConnSource::http, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy::ConnTable table;
    auto config = Proxy::config(Proxy::fast());
    config.conns = &table;
    Proxy px(Proxy::direct(), config);
    auto s = connectTo(px.Endpoint());
    // A wrong count here fails instead of hanging.
    ::timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::write(s, asio::buffer(c.hello));
    std::string reply(c.helloReply, '\0');
    asio::read(s, asio::buffer(reply));
    std::string payload(100000, 'p');
    asio::write(s, asio::buffer(payload));
    // The "early" bytes sent after the CONNECT head reach the echo origin ahead of the payload, so
    // each direction counts 5 extra bytes.
    std::size_t early = c.source == proxy::ConnSource::http ? 5 : 0;
    std::string back(payload.size() + early, '\0');
    asio::read(s, asio::buffer(back));

    std::optional<proxy::ConnRow> row;
    // Row counters are updated asynchronously after the relay moves bytes, hence the poll.
    ASSERT_TRUE(eventually([&] {
      auto rows = table.Snapshot();
      if (rows.size() != 1) return false;
      row = rows[0];
      return row->up == payload.size() + early && row->down == payload.size() + early;
    })) << (row ? std::to_string(row->up) + " up, " + std::to_string(row->down) + " down" : "");
    EXPECT_EQ(row->origin.source, c.source);
    EXPECT_EQ(row->origin.host, c.host);
    EXPECT_EQ(row->origin.port, echo);
    // from is the client's own local endpoint, because both ends are on loopback.
    EXPECT_EQ(row->origin.from, s.local_endpoint().address().to_string() + ":" +
                                    std::to_string(s.local_endpoint().port()));
    EXPECT_EQ(row->route, proxy::RouteKind::direct);
    EXPECT_EQ(row->reason, proxy::RouteReason::noServer);

    auto t0 = std::chrono::steady_clock::now();
    // Reset must abort the application's connection: the next read sees connection_reset within 1
    // s, the row leaves the table, and its counts move to ClosedUp and ClosedDown. A second Reset
    // of the same id returns false.
    ASSERT_TRUE(table.Reset(row->id));
    char buf[16];
    boost::system::error_code ec;
    s.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(eventually([&] { return table.Size() == 0; }));
    EXPECT_EQ(table.ClosedUp(), payload.size() + early);
    EXPECT_EQ(table.ClosedDown(), payload.size() + early);
    EXPECT_FALSE(table.Reset(row->id));
  }
}

// A tunnel stream writes into the application's connection by itself: what
// it writes is counted through the connection route selection was given, and
// the row names the route, the reason and the server; a refused stream's row
// says so while it lives and leaves with it.
TEST(Server, TunnelAndRefusedRows) {
  using conns_view::eventually;
  World w;
  w.rules = {{"proxied.example", '2'}, {"refused.example", '0'}};
  auto deps = w.Deps();
  auto inner = deps.tunnelConn;
  // Wraps tunnelConn so that once the tunnel stream exists, 15 bytes are written straight to the
  // client. The row's down count must include them even though the relay never carried them.
  deps.tunnelConn = [inner](std::string target, int kind, core::ConnPtr client,
                            bool failFast) -> asio::awaitable<core::ConnPtr> {
    auto stream = co_await inner(std::move(target), kind, client, failFast);
    co_await client->Write(asio::buffer(std::string("from the tunnel")));
    co_return stream;
  };
  proxy::ConnTable table;
  auto config = Proxy::config(Proxy::fast());
  config.conns = &table;
  Proxy px(std::move(deps), config);

  auto s = connectTo(px.Endpoint());
  asio::write(s, asio::buffer(bytes({5, 1, 0, 5, 1, 0, 3, 15}) + "proxied.example" +
                              bytes({1, 187}) + "up"));
  // 2 (method reply) + 5 + 15 (name) + 2 (port) make the SOCKS5 reply, followed by the 15 tunnel
  // bytes.
  std::string got(2 + 5 + 15 + 2 + 15, '\0');
  asio::read(s, asio::buffer(got));
  EXPECT_EQ(got.substr(got.size() - 15), "from the tunnel");
  std::optional<proxy::ConnRow> row;
  ASSERT_TRUE(eventually([&] {
    auto rows = table.Snapshot();
    if (rows.size() != 1) return false;
    row = rows[0];
    // up = 2 is the "up" payload sent after the request.
    return row->up == 2 && row->down == 15;
  }));
  EXPECT_EQ(row->route, proxy::RouteKind::tunnel);
  EXPECT_EQ(row->reason, proxy::RouteReason::ruleProxy);
  EXPECT_EQ(row->origin.host, "proxied.example");
  s.close();
  EXPECT_TRUE(eventually([&] { return table.Size() == 0; }));

  auto r = connectTo(px.Endpoint());
  asio::write(r,
              asio::buffer(bytes({5, 1, 0, 5, 1, 0, 3, 15}) + "refused.example" + bytes({1, 187})));
  // Draining until the close ends the refused stream, after which its row must be gone.
  drain(r);
  EXPECT_TRUE(eventually([&] { return table.Size() == 0; }));
}
