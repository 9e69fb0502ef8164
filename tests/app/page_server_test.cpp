// The page server on loopback with plain HTTP and websocket clients.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/page_server.h"
#include "core/runtime.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Command handler state shared with the server: each command is recorded, the number running at
// once is tracked, and while open is false every command waits in a 1 ms polling loop.
struct Commands {
  std::atomic<bool> open{true};  // commands end when open
  // running counts commands in progress and most holds the highest count seen, to check the
  // in-flight limit.
  std::atomic<int> running{0}, most{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  void add(std::string s) {
    std::lock_guard lock(mu);
    got.push_back(std::move(s));
    cv.notify_all();
  }
  // Waits until n commands have arrived or limit passes and returns a copy either way; WaitFor(0)
  // returns at once with what has come so far.
  std::vector<std::string> WaitFor(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return got.size() >= n; });
    return got;
  }
};

class PageServerTest : public ::testing::Test {
 protected:
  // Starts a server on loopback with the recording handler and limits_; the handler holds cmds_
  // through a shared_ptr copy.
  void SetUp() override {
    auto [ec, s] = app::PageServer::Start(
        core::Runtime::Get().Executor(), "127.0.0.1",
        [c = cmds_](std::string t) -> asio::awaitable<void> {
          c->add(std::move(t));
          int now = ++c->running;
          // Raises most to now: a failed compare-exchange reloads seen, and the loop ends once
          // most is at least now.
          for (int seen = c->most; now > seen && !c->most.compare_exchange_weak(seen, now);) {
          }
          // Each turn of the loop sets a 1 ms expiry and waits, until open turns true.
          asio::steady_timer wait(co_await asio::this_coro::executor);
          while (!c->open.load()) {
            wait.expires_after(1ms);
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          --c->running;
        },
        {}, limits_);
    ASSERT_FALSE(ec) << ec.message();
    server_ = s;
    port_ = s->Port();
  }
  // Each test starts its own server in SetUp and stops it here.
  void TearDown() override { server_->Stop(); }

  // A request with the page's key in its target (the address the page was
  // opened with), or with `cookie` instead when one is given.
  http::response<http::string_body> Get(const std::string& target, const std::string& host,
                                        http::verb verb = http::verb::get,
                                        const std::string& cookie = "") {
    // A blocking client on its own io_context, one request per connection.
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port_});
    // HTTP/1.1; without a cookie the key goes into the target, otherwise the target is sent as
    // given.
    http::request<http::string_body> req{verb, cookie.empty() ? Keyed(target) : target, 11};
    // An empty host sends no Host header at all.
    if (!host.empty()) req.set(http::field::host, host);
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    req.prepare_payload();
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // A HEAD response has a Content-Length but no body, so the parser is told not to wait for one.
    parser.skip(verb == http::verb::head);
    beast::error_code ec;
    // Read errors are ignored; a closed connection gives back whatever the parser holds.
    http::read(sock, buf, parser, ec);
    return parser.release();
  }
  std::string Own() { return "127.0.0.1:" + std::to_string(port_); }
  std::string Keyed(const std::string& target) {
    // Adds k=key after '?' or '&', depending on whether the target already has a query: "/a?q=1"
    // becomes "/a?q=1&k=" plus the key.
    return target + (target.find('?') == std::string::npos ? "?" : "&") + "k=" + server_->Key();
  }

  // A websocket client; the handshake's error when it is refused.
  struct Client {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    // Connects and runs the handshake, sending Origin only when origin is not empty; the error
    // code is set when the server refuses.
    beast::error_code Open(unsigned short port, const std::string& host, const std::string& origin,
                           const std::string& target) {
      ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
        if (!origin.empty()) r.set(http::field::origin, origin);
      }));
      beast::error_code ec;
      ws.handshake(host, target, ec);
      return ec;
    }
  };

  std::shared_ptr<Commands> cmds_ = std::make_shared<Commands>();
  // The tests below rely on these numbers: a 2000-byte frame is too long, the flood stalls at four
  // commands, and a fourth page is refused.
  app::PageServerLimits limits_{.MaxMessage = 1024, .MaxInFlight = 4, .MaxPages = 3};
  std::shared_ptr<app::PageServer> server_;
  unsigned short port_ = 0;
};

// Any path outside the websocket channel gets the page, for GET, POST and HEAD, and localhost is
// accepted as the Host name.
TEST_F(PageServerTest, EveryPathButWsGetsThePage) {
  for (const char* target : {"/", "/index.html", "/ws/x", "/anything?q=1"}) {
    auto res = Get(target, Own());
    EXPECT_EQ(res.result_int(), 200) << target;
    EXPECT_EQ(res.body(), app::PageHtml()) << target;
    EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
  }
  EXPECT_EQ(Get("/", Own(), http::verb::post).body(), app::PageHtml());
  EXPECT_EQ(Get("/", "localhost:" + std::to_string(port_)).result_int(), 200);
  auto head = Get("/", Own(), http::verb::head);
  EXPECT_EQ(head.result_int(), 200);
}

TEST_F(PageServerTest, NothingWithoutTheKeyOfThisRun) {
  const std::string key = server_->Key();
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(server_->Url(), "http://" + Own() + "/?k=" + key);
  std::string other = key;
  // Changes the first character, so other differs from key in exactly one place.
  other[0] = other[0] == 'a' ? 'b' : 'a';

  // The page sets its key as a cookie only its own requests send.
  auto page = Get("/", Own());
  EXPECT_EQ(page[http::field::set_cookie], "vxk=" + key + "; Path=/; HttpOnly; SameSite=Strict");

  struct Case {
    std::string target, cookie;
    bool ok;
  } cases[] = {
      {"/", "vxk=" + key, true},
      {"/", "a=1; vxk=" + key + "; b=2", true},
      {"/?x=1&k=" + key, "", true},
      {"/", "", false},
      {"/?k=", "", false},
      {"/?k=" + other, "", false},
      {"/?k=" + key + "0", "", false},
      {"/?k=" + key.substr(1), "", false},
      {"/?K=" + key, "", false},
      {"/", "vxk=" + other, false},
      {"/", "xvxk=" + key, false},
      {"/index.html?kk=" + key, "", false},
  };
  for (const auto& c : cases) {
    // A cookie of "-" stands for none, so that Get does not add the key.
    auto res = Get(c.target, Own(), http::verb::get, c.cookie.empty() ? "-" : c.cookie);
    EXPECT_EQ(res.result_int(), c.ok ? 200 : 403) << c.target << " / " << c.cookie;
    if (!c.ok) {
      // A refusal carries no page markup.
      EXPECT_EQ(res.body().find("<html"), std::string::npos) << c.target;
    }
  }

  // The channel: without the key, or with another, no websocket and no command.
  for (const std::string& target : std::vector<std::string>{"/ws", "/ws?k=" + other, "/ws?k="}) {
    Client cl;
    // A set error code means the handshake was refused.
    EXPECT_TRUE(cl.Open(port_, Own(), "", target)) << target;
  }
  Client keyed;
  ASSERT_FALSE(keyed.Open(port_, Own(), "", "/ws?k=" + key));
  keyed.ws.write(asio::buffer(std::string("f:1")));
  // Only the keyed connection reaches the command handler.
  EXPECT_EQ(cmds_->WaitFor(1), std::vector<std::string>{"f:1"});
}

// A Host naming another host, another port, or nothing is refused without the page.
TEST_F(PageServerTest, ForeignHostIsRefused) {
  for (std::string host : {std::string("evil.example"), "evil.example:" + std::to_string(port_),
                           std::string("127.0.0.1:1"), std::string("")}) {
    auto res = Get("/", host);
    EXPECT_EQ(res.result_int(), 403) << host;
    EXPECT_EQ(res.body().find("<html"), std::string::npos) << host;
  }
}

// An absent Origin, or one naming this server over http, is accepted; other origins, including
// https and "null", fail the handshake, and each accepted connection sends one numbered command.
TEST_F(PageServerTest, WebsocketFromAnotherOriginIsRefusedAndRunsNothing) {
  struct Case {
    std::string origin;
    bool ok;
  } cases[] = {
      {"", true},
      {"http://" + Own(), true},
      {"http://localhost:" + std::to_string(port_), true},
      {"http://evil.example", false},
      {"http://127.0.0.1:" + std::to_string(port_ + 1), false},
      {"https://" + Own(), false},
      {"null", false},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    Client cl;
    auto ec = cl.Open(port_, Own(), c.origin, Keyed("/ws"));
    EXPECT_EQ(!ec, c.ok) << c.origin << ": " << ec.message();
    if (!ec) {
      cl.ws.write(asio::buffer(std::string("f:") + std::to_string(++accepted)));
    }
  }
  auto got = cmds_->WaitFor(static_cast<std::size_t>(accepted));
  EXPECT_EQ(got.size(), static_cast<std::size_t>(accepted));
  // Gives a late command from a refused connection time to show up before counting again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cmds_->WaitFor(0).size(), static_cast<std::size_t>(accepted));
}

// Binary frames and pings are not commands; a text frame over MaxMessage (2000 > 1024) ends the
// connection.
TEST_F(PageServerTest, TextFramesAreCommandsOthersAreIgnoredLongOnesEndTheConnection) {
  Client cl;
  ASSERT_FALSE(cl.Open(port_, Own(), "", Keyed("/ws")));
  cl.ws.binary(true);
  cl.ws.write(asio::buffer(std::string("f:7")));
  cl.ws.text(true);
  cl.ws.write(asio::buffer(std::string("f:8")));
  cl.ws.ping({});
  cl.ws.write(asio::buffer(std::string(2000, 'x')));
  auto got = cmds_->WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "f:8");
  // The server closed the connection after the long message.
  beast::flat_buffer buf;
  beast::error_code ec;
  cl.ws.read(buf, ec);
  EXPECT_TRUE(ec);
  // No second command arrives after the long frame.
  EXPECT_EQ(cmds_->WaitFor(2, 200ms).size(), 1u);
}

// A page that floods the channel gets a few commands run at a time; the rest
// wait unread in the socket and run once those end.
TEST_F(PageServerTest, AFloodOfCommandsRunsAFewAtATime) {
  // Holds every command open, so the count in flight can reach the limit.
  cmds_->open = false;
  Client cl;
  ASSERT_FALSE(cl.Open(port_, Own(), "", Keyed("/ws")));
  constexpr int kFlood = 20000;
  // Writes on another thread, since writing blocks once the server stops reading.
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kFlood; ++i) cl.ws.write(asio::buffer("f:" + std::to_string(i)));
  });
  // Four is MaxInFlight.
  EXPECT_EQ(cmds_->WaitFor(4).size(), 4u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cmds_->WaitFor(0).size(), 4u);  // no more started while those run
  cmds_->open = true;
  // Opening lets the waiting commands run; 60 s leaves room for 20000 round trips.
  auto got = cmds_->WaitFor(kFlood, 60s);
  writer.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kFlood));
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size());  // every one of them, once
  EXPECT_LE(cmds_->most.load(), 4);
}

// MaxPages is 3: a fourth handshake fails until one page closes.
TEST_F(PageServerTest, PagesBeyondTheLimitAreRefused) {
  std::vector<std::unique_ptr<Client>> pages;
  for (int i = 0; i < 3; ++i) {
    pages.push_back(std::make_unique<Client>());
    ASSERT_FALSE(pages.back()->Open(port_, Own(), "", Keyed("/ws"))) << i;
  }
  // Polls for up to about 1 s until the server counts the three pages, before trying a fourth.
  for (int i = 0; i < 100 && server_->Pages() < 3; ++i) std::this_thread::sleep_for(10ms);
  Client extra;
  EXPECT_TRUE(extra.Open(port_, Own(), "", Keyed("/ws")));
  // One goes: there is room again.
  pages.front()->ws.next_layer().close();
  // Waits until the server notices the closed socket.
  for (int i = 0; i < 100 && server_->Pages() > 2; ++i) std::this_thread::sleep_for(10ms);
  Client again;
  EXPECT_FALSE(again.Open(port_, Own(), "", Keyed("/ws")));
}

// SendScript and Ask return false while no page is open; with two pages a script reaches both, and
// a page answers a question by sending "a:<id>:1".
TEST_F(PageServerTest, ScriptsReachEveryPageAndQuestionsAreAnswered) {
  EXPECT_FALSE(server_->SendScript("x"));
  EXPECT_FALSE(server_->Ask("nobody?"));
  Client a, b;
  ASSERT_FALSE(a.Open(port_, Own(), "", Keyed("/ws")));
  ASSERT_FALSE(b.Open(port_, Own(), "", Keyed("/ws")));
  for (int i = 0; i < 100 && server_->Pages() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->Pages(), 2);
  EXPECT_TRUE(server_->SendScript("one"));
  for (auto* c : {&a, &b}) {
    beast::flat_buffer buf;
    c->ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "one");
  }

  // Ask blocks until it is answered, so it runs on another thread.
  auto answer = std::async(std::launch::async, [&] { return server_->Ask("升级?\r\n\"%d\""); });
  beast::flat_buffer buf;
  a.ws.read(buf);
  std::string q = beast::buffers_to_string(buf.data());
  // The question is JSON-escaped inside a confirm() call, so CR, LF and the quotes arrive escaped.
  EXPECT_NE(q.find("confirm(\"升级?\\r\\n\\\"%d\\\"\")"), std::string::npos) << q;
  // The reply prefix shows up as 'a:<id>: in the script; the id runs up to the next colon.
  auto at = q.find("'a:");
  ASSERT_NE(at, std::string::npos);
  std::string id = q.substr(at + 3, q.find(':', at + 3) - at - 3);
  a.ws.write(asio::buffer("a:" + id + ":1"));
  EXPECT_TRUE(answer.get());

  // A page that goes away unanswered counts as No.
  auto second = std::async(std::launch::async, [&] { return server_->Ask("again?"); });
  std::this_thread::sleep_for(50ms);
  a.ws.next_layer().close();
  b.ws.next_layer().close();
  EXPECT_FALSE(second.get());
  // The "a:" reply did not reach the command handler.
  EXPECT_TRUE(cmds_->WaitFor(1, 100ms).empty());  // answers are no commands
}

// ChooseApiHost prefers an IPv4 loopback address, a mapped one counting as IPv4, over ::1 wherever
// that stands in the list, and gives an empty string when no loopback address is given.
TEST(ApiHost, LoopbackOnly) {
  using asio::ip::make_address;
  struct Case {
    std::vector<const char*> addrs;
    const char* host;
  } cases[] = {
      {{"192.168.1.5", "127.0.0.1", "::1"}, "127.0.0.1"},
      {{"::1", "192.168.1.5", "127.0.0.2"}, "127.0.0.2"},
      {{"::ffff:127.0.0.1", "::1"}, "127.0.0.1"},
      {{"fe80::1", "::1"}, "::1"},
      {{"192.168.1.5", "10.0.0.1", "2001:db8::1"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::vector<asio::ip::address> v;
    for (auto* a : c.addrs) v.push_back(make_address(a));
    EXPECT_EQ(app::ChooseApiHost(v), c.host);
  }
  // An IPv6 host is put in brackets in the URL.
  EXPECT_EQ(app::PageUrl("::1", 80), "http://[::1]:80");
  EXPECT_TRUE(app::HostAllowed("[::1]:80", "::1", 80));
  EXPECT_TRUE(app::HostAllowed("LOCALHOST:80", "127.0.0.1", 80));
  // Host checks accept localhost in any case and bracketed IPv6, and reject text trailing after
  // the port.
  EXPECT_FALSE(app::HostAllowed("127.0.0.1:80.evil", "127.0.0.1", 80));
}

}  // namespace

namespace {

// Requests under /api/ go to the handler only with the key, the page's Host
// and no foreign Origin; what it answers is passed on as JSON.
TEST_F(PageServerTest, ApiRequestsAreCheckedThenAnswered) {
  std::mutex mu;
  std::vector<std::string> seen;
  // The handler gets the query without its '?', answers 200 for /api/x and 404 for any other path,
  // and always sends the same JSON body.
  server_->SetApi([&](std::string_view method, std::string_view path, std::string_view query) {
    std::lock_guard lock(mu);
    seen.push_back(std::string(method) + " " + std::string(path) + " " + std::string(query));
    return app::PageServer::ApiAnswer{path == "/api/x" ? 200 : 404, "{\"a\":1}\n"};
  });
  // Unlike Get, sends the target as given, along with an optional Cookie and Origin.
  auto request = [&](http::verb verb, const std::string& target, const std::string& cookie,
                     const std::string& origin) {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port_});
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, Own());
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    if (!origin.empty()) req.set(http::field::origin, origin);
    req.prepare_payload();
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(sock, buf, res, ec);
    return res;
  };
  const std::string key = "vxk=" + server_->Key();
  struct Case {
    http::verb verb;
    std::string target, cookie, origin;
    int status;
    std::string handled;  // what the handler saw, empty when it was not called
  } cases[] = {
      {http::verb::get, "/api/x", key, "", 200, "GET /api/x "},
      {http::verb::post, "/api/y?id=3", key, "http://" + Own(), 404, "POST /api/y id=3"},
      {http::verb::get, "/api/x", "", "", 403, ""},
      {http::verb::post, "/api/x?id=1", key, "http://evil.example", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.origin);
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    auto res = request(c.verb, c.target, c.cookie, c.origin);
    EXPECT_EQ(res.result_int(), c.status);
    std::lock_guard lock(mu);
    if (c.handled.empty()) {
      EXPECT_TRUE(seen.empty());
      // A refused request must not carry the handler's body.
      EXPECT_EQ(res.body().find("\"a\""), std::string::npos);
    } else {
      EXPECT_EQ(seen, std::vector<std::string>{c.handled});
      EXPECT_EQ(res.body(), "{\"a\":1}\n");
      EXPECT_EQ(res[http::field::content_type], "application/json");
    }
  }
}

}  // namespace
