// The bridge's handlers with fake route selection, rules and resolver, on
// in-memory flows and real loopback sockets.
#include "capture/bridge.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "capture/direct_udp_conn.h"
#include "capture/kernel_tcp.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/tcp_conn.h"
#include "proxy/request.h"
#include "proxy/route.h"

extern "C" {
#include <libknot/libknot.h>
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;
const auto kToken = asio::as_tuple(asio::use_awaitable);

asio::ip::address ip(const char* s) { return asio::ip::make_address(s); }

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kToken);
}

// The application's side of a UDP flow as the stack hands it over: reads
// give what the application sent, writes are what it receives.
class FakeFlow final : public core::Conn {
 public:
  FakeFlow(const asio::any_io_executor& ex, core::Endpoint dst)
      : in_(ex, 64), out_(ex, 64), dst_(std::move(dst)) {}

  void Send(Bytes d) { in_.try_send(boost::system::error_code{}, std::move(d)); }
  // The next datagram the application got, or nothing within `wait`.
  asio::awaitable<std::optional<Bytes>> Reply(std::chrono::steady_clock::duration wait = 2s) {
    asio::steady_timer t(co_await asio::this_coro::executor, wait);
    auto r = co_await (out_.async_receive(kToken) || t.async_wait(kToken));
    if (r.index() != 0 || std::get<0>(std::get<0>(r))) co_return std::nullopt;
    co_return std::get<1>(std::get<0>(r));
  }
  bool Closed() const { return closed_; }

  asio::awaitable<core::IoResult> Read(asio::mutable_buffer buf) override {
    if (closed_) co_return core::IoResult{core::Errc::closed, 0};
    auto deadline = deadline_;
    asio::steady_timer t(co_await asio::this_coro::executor);
    if (deadline == core::kNoDeadline) {
      t.expires_after(std::chrono::hours(1));
    } else {
      t.expires_at(deadline);
    }
    auto r = co_await (in_.async_receive(kToken) || t.async_wait(kToken));
    if (closed_) co_return core::IoResult{core::Errc::closed, 0};
    if (r.index() == 1) co_return core::IoResult{core::Errc::timeout, 0};
    auto [ec, d] = std::get<0>(r);
    if (ec) co_return core::IoResult{core::Errc::closed, 0};
    std::size_t n = std::min(d.size(), buf.size());
    std::memcpy(buf.data(), d.data(), n);
    co_return core::IoResult{{}, n};
  }
  asio::awaitable<core::IoResult> Write(asio::const_buffer buf) override {
    if (closed_) co_return core::IoResult{core::Errc::closed, 0};
    auto* p = static_cast<const std::uint8_t*>(buf.data());
    out_.try_send(boost::system::error_code{}, Bytes(p, p + buf.size()));
    co_return core::IoResult{{}, buf.size()};
  }
  void Close() override {
    closed_ = true;
    in_.close();
  }
  core::Endpoint LocalAddr() const override { return dst_; }
  core::Endpoint RemoteAddr() const override { return {ip("10.0.0.2"), 40000}; }
  void SetReadDeadline(core::Deadline t) override { deadline_ = t; }
  void SetWriteDeadline(core::Deadline) override {}

 private:
  core::Channel<Bytes> in_;
  core::Channel<Bytes> out_;
  core::Endpoint dst_;
  core::Deadline deadline_ = core::kNoDeadline;
  std::atomic<bool> closed_{false};
};

// A tunnel stream: records each datagram written.
class FakeTunnel final : public core::Conn {
 public:
  asio::awaitable<core::IoResult> Read(asio::mutable_buffer) override {
    co_return core::IoResult{};
  }
  asio::awaitable<core::IoResult> Write(asio::const_buffer buf) override {
    auto* p = static_cast<const std::uint8_t*>(buf.data());
    std::lock_guard lock(mu);
    written.emplace_back(p, p + buf.size());
    co_return core::IoResult{{}, buf.size()};
  }
  void Close() override { closed = true; }
  core::Endpoint LocalAddr() const override { return {}; }
  core::Endpoint RemoteAddr() const override { return {}; }
  void SetReadDeadline(core::Deadline) override {}
  void SetWriteDeadline(core::Deadline) override {}

  std::mutex mu;
  std::vector<Bytes> written;
  std::atomic<bool> closed{false};
};

// A TCP connection seen through the stack: its local address is the one the
// application connected to.
class Redirected final : public core::Conn {
 public:
  Redirected(core::ConnPtr c, core::Endpoint dst) : c_(std::move(c)), dst_(std::move(dst)) {}
  asio::awaitable<core::IoResult> Read(asio::mutable_buffer b) override { return c_->Read(b); }
  asio::awaitable<core::IoResult> Write(asio::const_buffer b) override { return c_->Write(b); }
  void Close() override { c_->Close(); }
  core::Endpoint LocalAddr() const override { return dst_; }
  core::Endpoint RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetReadDeadline(core::Deadline t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(core::Deadline t) override { c_->SetWriteDeadline(t); }

 private:
  core::ConnPtr c_;
  core::Endpoint dst_;
};

// The world the bridge sees: rules, names, tunnel and route selection, with
// a record of what it was asked.
struct World {
  std::map<std::string, char> rules;
  std::map<std::string, tun2socks::NameRecord> names;
  bool tunnelUp = false;
  bool tunnelHangs = false;
  std::atomic<bool> server{true};
  std::atomic<bool> killSwitch{false};
  std::atomic<bool> tunnelDown{false};
  std::optional<asio::ip::address> local4 = ip("127.0.0.1");
  std::optional<asio::ip::address> local6 = ip("::1");
  std::uint16_t dnsPort = 53;
  tun2socks::FakeTable table{4};
  proxy::ConnTable conns;
  // What route selection gives as its reason.
  proxy::RouteReason routeWhy = proxy::RouteReason::domestic;
  std::string routeRule;

  std::mutex mu;
  std::vector<std::string> ruleAsks, nameAsks, tunnelAsks, routeAsks;
  // The kill switch as each tunnel or route request was told it.
  std::vector<bool> tunnelKillSwitch, routeKillSwitch;
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>();
  std::function<asio::awaitable<std::optional<proxy::Upstream>>(std::string, std::string,
                                                                core::ConnPtr)>
      route;

  tun2socks::BridgeDeps deps() {
    tun2socks::BridgeDeps d;
    d.GetPrsVal = [this](std::string_view h) {
      std::lock_guard lock(mu);
      ruleAsks.emplace_back(h);
      auto it = rules.find(std::string(h));
      return it == rules.end() ? char(0) : it->second;
    };
    d.GetIpByHost = [this](std::string h) -> asio::awaitable<std::optional<tun2socks::NameRecord>> {
      std::optional<tun2socks::NameRecord> r;
      {
        std::lock_guard lock(mu);
        nameAsks.push_back(h);
        if (auto it = names.find(h); it != names.end()) r = it->second;
      }
      if (!r) {
        boost::system::error_code ec;
        auto a = asio::ip::make_address(h, ec);
        if (!ec) r = tun2socks::NameRecord{{a}, 15, 15};
      }
      co_return r;
    };
    d.GetUdpProxyConn = [this](std::string target, core::ConnPtr,
                               bool ks) -> asio::awaitable<core::ConnPtr> {
      {
        std::lock_guard lock(mu);
        tunnelAsks.push_back(target);
        tunnelKillSwitch.push_back(ks);
      }
      if (tunnelHangs) co_await sleepFor(1h);
      co_return tunnelUp ? tunnel : nullptr;
    };
    d.GetConnByHost = [this](std::string host, std::string port, core::ConnPtr local,
                             proxy::RouteReason* why, std::string* rule,
                             bool ks) -> asio::awaitable<std::optional<proxy::Upstream>> {
      if (why) *why = routeWhy;
      if (rule) *rule = routeRule;
      {
        std::lock_guard lock(mu);
        routeAsks.push_back(host + " " + port);
        routeKillSwitch.push_back(ks);
      }
      if (route) co_return co_await route(host, port, local);
      co_return std::nullopt;
    };
    d.LocalIpv4 = [this] { return local4; };
    d.LocalIpv6 = [this] { return local6; };
    d.HasCurrentServer = [this] { return server.load(); };
    d.KillSwitch = [this] { return killSwitch.load(); };
    d.TunnelDown = [this] { return tunnelDown.load(); };
    d.table = &table;
    d.conns = &conns;
    d.dnsPort = dnsPort;
    return d;
  }
};

tun2socks::BridgeTimes shortTimes() {
  tun2socks::BridgeTimes t;
  t.udpIdle = 300ms;
  t.tunnelLinger = 300ms;
  t.tunnelOpen = 300ms;
  t.relay.closeWait = 10ms;
  return t;
}

// Runs a test body on an io_context with two threads.
void RunIo(std::function<asio::awaitable<void>()> body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  if (failure) std::rethrow_exception(failure);
}

// Starts a handler and gives a signal that fires when it has returned.
std::shared_ptr<core::Signal> start(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  auto done = std::make_shared<core::Signal>(ex, 1);
  asio::co_spawn(asio::make_strand(ex), std::move(task),
                 [done](std::exception_ptr) { done->try_send(boost::system::error_code{}); });
  return done;
}

asio::awaitable<bool> ended(core::Signal& done, std::chrono::steady_clock::duration wait) {
  asio::steady_timer t(co_await asio::this_coro::executor, wait);
  auto r = co_await (done.async_receive(kToken) || t.async_wait(kToken));
  co_return r.index() == 0;
}

// A UDP echo server on loopback that answers "from ADDR:" + the datagram.
struct Echo {
  explicit Echo(const asio::any_io_executor& ex, const char* addr = "127.0.0.1")
      : sock(ex, asio::ip::udp::endpoint(ip(addr), 0)) {}
  asio::awaitable<void> serve() {
    std::vector<char> buf(70000);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, kToken);
      if (ec) co_return;
      ++count;
      std::string reply = "from " + from.address().to_string() + ":" + std::string(buf.data(), n);
      co_await sock.async_send_to(asio::buffer(reply), from, kToken);
    }
  }
  std::uint16_t port() const { return sock.local_endpoint().port(); }
  asio::ip::udp::socket sock;
  std::atomic<int> count{0};
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes dnsQuery(const std::string& name, std::uint16_t type, std::uint16_t id = 7) {
  Bytes w = {static_cast<std::uint8_t>(id >> 8),
             static_cast<std::uint8_t>(id),
             1,
             0,
             0,
             1,
             0,
             0,
             0,
             0,
             0,
             0};
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    w.push_back(static_cast<std::uint8_t>(dot - start));
    w.insert(w.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  w.insert(w.end(),
           {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  return w;
}

// The A and AAAA records of a reply as texts, with the response code.
std::pair<int, std::vector<std::string>> answers(Bytes wire) {
  std::vector<std::string> out;
  knot_pkt_t* pkt = knot_pkt_new(wire.data(), static_cast<std::uint16_t>(wire.size()), nullptr);
  int rcode = -1;
  if (pkt != nullptr && knot_pkt_parse(pkt, 0) == KNOT_EOK) {
    rcode = knot_wire_get_rcode(wire.data());
    const knot_pktsection_t* an = knot_pkt_section(pkt, KNOT_ANSWER);
    for (std::uint16_t i = 0; i < an->count; ++i) {
      const knot_rdata_t* rd = knot_rdataset_at(&knot_pkt_rr(an, i)->rrs, 0);
      char buf[64];
      inet_ntop(rd->len == 4 ? AF_INET : AF_INET6, rd->data, buf, sizeof buf);
      out.emplace_back(buf);
    }
  }
  knot_pkt_free(pkt);
  return {rcode, out};
}

TEST(BridgeUdp, AnswersAAndAaaaQuestionsByRule) {
  World w;
  w.rules = {{"proxied.example", '2'}, {"direct.example", '1'}, {"gone.example", '1'}};
  w.names = {{"direct.example", {{ip("192.0.2.10"), ip("2001:db8::10")}, 9, 9}},
             {"home.example", {{ip("192.0.2.20")}, 9, 9}},
             {"abroad.example", {{ip("203.0.113.5")}, 0, 0}}};
  RunIo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tun2socks::Bridge bridge(w.deps(), shortTimes());
    // Port 53 of a server that the direct socket can reach (it is opened
    // first, for the messages that are not answered here).
    auto flow = std::make_shared<FakeFlow>(ex, core::Endpoint{ip("127.0.0.1"), 53});
    auto done = start(ex, bridge.handleUDP(flow));
    struct Case {
      std::string name;
      std::uint16_t type;
      int rcode;
      std::vector<std::string> want;
    } cases[] = {
        {"proxied.example", 1, 0, {"198.18.0.0"}},
        {"Proxied.EXAMPLE", 1, 0, {"198.18.0.0"}},  // case does not dodge the table
        // AAAA: the same slot's fake IPv6 address, never an A record
        {"PROXIED.example", 28, 0, {"fd76:7874:7475:f::"}},
        {"direct.example", 1, 0, {"192.0.2.10"}},
        {"DIRECT.Example", 28, 0, {"2001:db8::10"}},
        {"home.example", 28, 0, {}},  // no IPv6 address: no data, not an error
        {"gone.example", 1, 3, {}},
        {"home.example", 1, 0, {"192.0.2.20"}},
        {"abroad.example", 1, 0, {"198.18.0.1"}},
    };
    std::uint16_t id = 100;
    for (const auto& c : cases) {
      flow->Send(dnsQuery(c.name, c.type, ++id));
      auto reply = co_await flow->Reply();
      if (!reply) {
        ADD_FAILURE() << c.name << ": no reply";
        continue;
      }
      EXPECT_EQ(knot_wire_get_id(reply->data()), id) << c.name;
      auto [rcode, got] = answers(*reply);
      EXPECT_EQ(rcode, c.rcode) << c.name;
      EXPECT_EQ(got, c.want) << c.name;
    }
    // The rules and the resolver only ever saw lower case.
    for (const auto& n : w.ruleAsks) EXPECT_EQ(n, proxy::LowerAscii(n));
    for (const auto& n : w.nameAsks) EXPECT_EQ(n, proxy::LowerAscii(n));
    flow->Close();
    EXPECT_TRUE(co_await ended(*done, 2s));
  });
}

TEST(BridgeUdp, ForwardsOtherDnsMessagesToTheServerUsed) {
  World w;
  RunIo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Echo server(ex);
    asio::co_spawn(ex, server.serve(), asio::detached);
    w.dnsPort = server.port();
    tun2socks::Bridge bridge(w.deps(), shortTimes());
    auto flow = std::make_shared<FakeFlow>(ex, core::Endpoint{ip("127.0.0.1"), server.port()});
    auto done = start(ex, bridge.handleUDP(flow));
    Bytes mx = dnsQuery("mail.example", 15);
    Bytes two = dnsQuery("a.example", 1);
    two[5] = 2;
    Bytes spaced = dnsQuery("bad name.example", 1);
    for (const Bytes& m : {mx, two, spaced, text("not dns")}) {
      flow->Send(m);
      auto reply = co_await flow->Reply();
      EXPECT_EQ(reply.has_value() ? str(*reply) : "", "from 127.0.0.1:" + str(m));
    }
    EXPECT_TRUE(w.ruleAsks.empty());  // nothing was answered locally
    flow->Close();
    EXPECT_TRUE(co_await ended(*done, 2s));
    server.sock.close();
  });
}

// Before a server is selected every stream goes direct through the system's
// resolver, whose questions come back through the device: a fake address
// would lead them nowhere. Names get their real addresses whatever their
// rule, and what the resolver does not know is passed to the server asked.
TEST(BridgeUdp, WithoutAServerNamesGetRealAddressesOrAreForwarded) {
  World w;
  w.server = false;
  w.rules = {{"proxied.example", '2'}, {"refused.example", '0'}};
  w.names = {{"proxied.example", {{ip("203.0.113.7")}, 0, 0}},
             {"refused.example", {{ip("203.0.113.8"), ip("2001:db8::8")}, 0, 0}},
             {"abroad.example", {{ip("203.0.113.9")}, 0, 0}}};
  RunIo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Echo server(ex);
    asio::co_spawn(ex, server.serve(), asio::detached);
    w.dnsPort = server.port();
    tun2socks::Bridge bridge(w.deps(), shortTimes());
    auto flow = std::make_shared<FakeFlow>(ex, core::Endpoint{ip("127.0.0.1"), server.port()});
    auto done = start(ex, bridge.handleUDP(flow));
    struct Case {
      std::string name;
      std::uint16_t type;
      std::vector<std::string> want;
    } cases[] = {
        {"proxied.example", 1, {"203.0.113.7"}},
        {"Refused.Example", 28, {"2001:db8::8"}},
        {"refused.example", 1, {"203.0.113.8"}},
        {"abroad.example", 1, {"203.0.113.9"}},
    };
    for (const auto& c : cases) {
      flow->Send(dnsQuery(c.name, c.type));
      auto reply = co_await flow->Reply();
      if (!reply) {
        ADD_FAILURE() << c.name << ": no reply";
        continue;
      }
      auto [rcode, got] = answers(*reply);
      EXPECT_EQ(rcode, 0) << c.name;
      EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_EQ(server.count, 0);
    Bytes unknown = dnsQuery("unknown.example", 1);
    flow->Send(unknown);
    auto reply = co_await flow->Reply();
    EXPECT_EQ(reply ? str(*reply) : "", "from 127.0.0.1:" + str(unknown));
    // No fake address was handed out.
    EXPECT_FALSE(w.table.getDmByIp(ip("198.18.0.0")));
    // Once a server is selected the rules apply again.
    w.server = true;
    flow->Send(dnsQuery("proxied.example", 1));
    reply = co_await flow->Reply();
    EXPECT_EQ(reply ? answers(*reply).second : std::vector<std::string>{},
              std::vector<std::string>{"198.18.0.0"});
    // With the kill switch the rules apply without a server as well: a name
    // routed to the tunnel must arrive by name to be refused.
    w.server = false;
    w.killSwitch = true;
    flow->Send(dnsQuery("proxied.example", 1));
    reply = co_await flow->Reply();
    EXPECT_EQ(reply ? answers(*reply).second : std::vector<std::string>{},
              std::vector<std::string>{"198.18.0.0"});
    flow->Close();
    EXPECT_TRUE(co_await ended(*done, 2s));
    server.sock.close();
  });
}

TEST(BridgeUdp, DirectFlowRelaysUntilIdleThenClosesBothSides) {
  World w;
  RunIo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Echo server(ex);
    asio::co_spawn(ex, server.serve(), asio::detached);
    tun2socks::Bridge bridge(w.deps(), shortTimes());
    auto flow = std::make_shared<FakeFlow>(ex, core::Endpoint{ip("127.0.0.1"), server.port()});
    auto done = start(ex, bridge.handleUDP(flow));
    Bytes big(65507 - 30, 'x');
    for (const Bytes& m : {text("one"), text("two"), big}) {
      flow->Send(m);
      auto reply = co_await flow->Reply();
      EXPECT_EQ(reply.has_value() ? str(*reply) : "", "from 127.0.0.1:" + str(m));
    }
    // Silent for longer than the idle time: both sides end.
    EXPECT_TRUE(co_await ended(*done, 3s));
    EXPECT_TRUE(flow->Closed());
    EXPECT_EQ(w.ruleAsks, std::vector<std::string>{"127.0.0.1"});
    server.sock.close();
  });
}

TEST(BridgeUdp, FakeDestinationIsRoutedByNameAndBoundByTheDialledFamily) {
  RunIo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Echo server6(ex, "::1");
    asio::co_spawn(ex, server6.serve(), asio::detached);
    for (bool haveLocal6 : {true, false}) {
      World w;
      w.names = {{"six.example", {{ip("::1")}, 15, 15}}};
      if (!haveLocal6) w.local6.reset();
      auto fake = w.table.getIpbyDm("six.example");
      tun2socks::Bridge bridge(w.deps(), shortTimes());
      auto flow = std::make_shared<FakeFlow>(ex, core::Endpoint{fake, server6.port()});
      auto done = start(ex, bridge.handleUDP(flow));
      flow->Send(text("hello"));
      auto reply = co_await flow->Reply(haveLocal6 ? 2s : 300ms);
      if (haveLocal6) {
        EXPECT_EQ(reply.has_value() ? str(*reply) : "", "from ::1:hello");
        flow->Close();
        EXPECT_TRUE(co_await ended(*done, 2s));
      } else {
        // No IPv6 source address: refused rather than sent unbound.
        EXPECT_FALSE(reply.has_value());
        EXPECT_TRUE(co_await ended(*done, 1s));
        EXPECT_TRUE(flow->Closed());
      }
      EXPECT_EQ(w.nameAsks, std::vector<std::string>{"six.example"});
    }
    server6.sock.close();
  });
}

TEST(BridgeUdp, FlowsThatEndWithoutUpstream) {
  enum Setup { kRefused, kUnknownFake, kNoLocal4, kUnresolvableTunnelDown, kTunnelHangs };
  for (Setup s : {kRefused, kUnknownFake, kNoLocal4, kUnresolvableTunnelDown, kTunnelHangs}) {
    World w;
    w.rules = {{"127.0.0.1", '0'}};
    core::Endpoint dst{ip("127.0.0.1"), 9};
    if (s == kNoLocal4) {
      w.local4.reset();
      dst.ip = ip("127.0.0.2");
    }
    if (s == kUnknownFake) dst.ip = ip("198.18.0.3");
    if (s == kUnresolvableTunnelDown || s == kTunnelHangs) {
      dst.ip = w.table.getIpbyDm("nowhere.example");
      w.tunnelHangs = s == kTunnelHangs;
    }
    RunIo([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tun2socks::Bridge bridge(w.deps(), shortTimes());
      auto flow = std::make_shared<FakeFlow>(ex, dst);
      flow->Send(text("dropped"));
      auto done = start(ex, bridge.handleUDP(flow));
      // The bounded tunnel wait is 300 ms here.
      EXPECT_TRUE(co_await ended(*done, 2s)) << s;
      EXPECT_TRUE(flow->Closed()) << s;
      EXPECT_FALSE((co_await flow->Reply(10ms)).has_value()) << s;
    });
    if (s == kUnknownFake) {
      EXPECT_TRUE(w.nameAsks.empty());
    }
    if (s == kUnresolvableTunnelDown || s == kTunnelHangs) {
      EXPECT_EQ(w.tunnelAsks, std::vector<std::string>{"nowhere.example:9"}) << s;
    }
  }
}

TEST(BridgeUdp, ProxyRuleUsesTheTunnelOrGoesDirectWithoutOne) {
  for (bool tunnelUp : {true, false}) {
    World w;
    w.tunnelUp = tunnelUp;
    w.rules = {{"127.0.0.1", '2'}};
    RunIo([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Echo server(ex);
      asio::co_spawn(ex, server.serve(), asio::detached);
      auto times = shortTimes();
      times.tunnelLinger = 1s;
      tun2socks::Bridge bridge(w.deps(), times);
      auto flow = std::make_shared<FakeFlow>(ex, core::Endpoint{ip("127.0.0.1"), server.port()});
      auto done = start(ex, bridge.handleUDP(flow));
      flow->Send(text("via"));
      auto reply = co_await flow->Reply(tunnelUp ? 200ms : 2s);
      if (tunnelUp) {
        EXPECT_FALSE(reply.has_value());  // the tunnel writes replies itself
        // Idle, then the linger for late tunnel replies, then both closed.
        EXPECT_FALSE(co_await ended(*done, 500ms));
        EXPECT_FALSE(w.tunnel->closed);
        EXPECT_TRUE(co_await ended(*done, 3s));
        EXPECT_TRUE(w.tunnel->closed);
        EXPECT_EQ(w.tunnel->written, std::vector<Bytes>{text("via")});
        EXPECT_EQ(server.count, 0);
      } else {
        EXPECT_EQ(reply.has_value() ? str(*reply) : "", "from 127.0.0.1:via");
        flow->Close();
        EXPECT_TRUE(co_await ended(*done, 2s));
      }
      EXPECT_EQ(w.tunnelAsks,
                std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
      server.sock.close();
    });
  }
}

// The kill switch: a flow the tunnel would carry is refused while no tunnel
// can be reached, and never sent direct; direct flows stay direct.
TEST(BridgeUdp, KillSwitchRefusesWhatTheTunnelWouldCarry) {
  struct Case {
    const char* what;
    bool killSwitch;
    bool server;
    bool tunnelDown;
    bool tunnelUp;
    char rule;  // 0: none
    bool resolves;
    // "tunnel", "direct" or "refused"; whether the tunnel was asked.
    std::string route;
    bool asked;
  } cases[] = {
      {"proxy rule, tunnel known down: at once", true, true, true, false, '2', true, "refused",
       false},
      {"proxy rule, no server", true, false, false, false, '2', true, "refused", false},
      {"proxy rule, the tunnel fails to open", true, true, false, false, '2', true, "refused",
       true},
      {"unresolvable, tunnel known down", true, true, true, false, 0, false, "refused", false},
      {"proxy rule, tunnel up", true, true, false, true, '2', true, "tunnel", true},
      {"no rule, tunnel down: direct stays direct", true, true, true, false, 0, true, "direct",
       false},
      {"no rule, no server: direct", true, false, false, false, 0, true, "direct", false},
      {"switch off: proxy rule without a tunnel goes direct", false, true, true, false, '2', true,
       "direct", true},
  };
  for (const auto& c : cases) {
    World w;
    w.killSwitch = c.killSwitch;
    w.server = c.server;
    w.tunnelDown = c.tunnelDown;
    w.tunnelUp = c.tunnelUp;
    RunIo([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Echo server(ex);
      asio::co_spawn(ex, server.serve(), asio::detached);
      tun2socks::Bridge bridge(w.deps(), shortTimes());
      core::Endpoint dst{ip("127.0.0.1"), server.port()};
      if (c.resolves) {
        if (c.rule) w.rules = {{"127.0.0.1", c.rule}};
      } else {
        dst.ip = w.table.getIpbyDm("nowhere.example");
      }
      auto flow = std::make_shared<FakeFlow>(ex, dst);
      flow->Send(text("q"));
      auto done = start(ex, bridge.handleUDP(flow));
      auto reply = co_await flow->Reply(c.route == "direct" ? 2s : 200ms);
      if (c.route == "refused") {
        EXPECT_TRUE(co_await ended(*done, 2s)) << c.what;
        EXPECT_TRUE(flow->Closed()) << c.what;
      }
      if (c.route == "direct") {
        EXPECT_EQ(reply ? str(*reply) : "", "from 127.0.0.1:q") << c.what;
      } else {
        EXPECT_FALSE(reply.has_value()) << c.what;
        EXPECT_EQ(server.count, 0) << c.what;
      }
      if (c.route == "tunnel") {
        EXPECT_FALSE(w.tunnel->written.empty()) << c.what;
      }
      if (c.route != "refused") {
        flow->Close();
        EXPECT_TRUE(co_await ended(*done, 3s)) << c.what;
      }
      server.sock.close();
    });
    EXPECT_EQ(!w.tunnelAsks.empty(), c.asked) << c.what;
    // Refused by its rule alone: the name is not even looked up.
    if (c.route == "refused" && !c.asked && c.resolves) {
      EXPECT_TRUE(w.nameAsks.empty()) << c.what;
    }
    for (bool ks : w.tunnelKillSwitch) EXPECT_EQ(ks, c.killSwitch) << c.what;
  }
}

// TCP: a loopback connection whose local address claims the destination.
struct TcpPair {
  core::ConnPtr app;    // the application's end
  core::ConnPtr local;  // what the stack hands to handleTCP
};

asio::awaitable<TcpPair> tcpPair(asio::ip::tcp::acceptor& acc, core::Endpoint dst) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket client(ex);
  auto [cerr] = co_await client.async_connect(acc.local_endpoint(), kToken);
  auto [aerr, server] = co_await acc.async_accept(kToken);
  EXPECT_FALSE(cerr || aerr);
  co_return TcpPair{core::TcpConn::Make(std::move(client)),
                    std::make_shared<Redirected>(core::TcpConn::Make(std::move(server)), dst)};
}

TEST(BridgeTcp, RoutesByNameAndRelaysBothWays) {
  World w;
  RunIo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {ip("127.0.0.1"), 0});
    // Route selection answers with a direct connection to an echo peer.
    w.route = [&acc](std::string, std::string,
                     core::ConnPtr) -> asio::awaitable<std::optional<proxy::Upstream>> {
      auto pair = co_await tcpPair(acc, {});
      auto peer = pair.local;
      auto echo = [](core::ConnPtr c) -> asio::awaitable<void> {
        char buf[256];
        for (;;) {
          auto r = co_await c->Read(asio::buffer(buf));
          if (r.ec) break;
          std::string s = "echo:" + std::string(buf, r.n);
          if ((co_await c->Write(asio::buffer(s))).ec) break;
        }
        c->Close();
      };
      asio::co_spawn(co_await asio::this_coro::executor, echo(peer), asio::detached);
      co_return proxy::Upstream{pair.app, false};
    };
    w.routeWhy = proxy::RouteReason::ruleDirect;
    w.routeRule = "line 3: 1*site.example";
    tun2socks::Bridge bridge(w.deps(), shortTimes());
    auto fake = w.table.getIpbyDm("site.example");
    auto [app, local] = co_await tcpPair(acc, {fake, 443});
    auto done = start(ex, bridge.handleTCP(local));
    co_await app->Write(asio::buffer(std::string("ping")));
    char buf[64];
    auto r = co_await app->Read(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r.n), "echo:ping");
    // The live row: the name behind the fake address, the route and its
    // reason, the bytes both ways.
    auto rows = w.conns.Snapshot();
    EXPECT_EQ(rows.size(), 1u);
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].origin.source, proxy::ConnSource::tun);
      EXPECT_EQ(rows[0].origin.host, "site.example");
      EXPECT_EQ(rows[0].origin.port, "443");
      EXPECT_EQ(rows[0].route, proxy::RouteKind::direct);
      EXPECT_EQ(rows[0].reason, proxy::RouteReason::ruleDirect);
      EXPECT_EQ(rows[0].rule, "line 3: 1*site.example");
      EXPECT_EQ(rows[0].up, 4u);
      EXPECT_EQ(rows[0].down, 9u);
    }
    app->Close();
    EXPECT_TRUE(co_await ended(*done, 2s));
    EXPECT_EQ(w.routeAsks, std::vector<std::string>{"site.example 443"});
    EXPECT_EQ(w.conns.Size(), 0u);
  });
}

// Byte i of a test stream.
std::uint8_t streamByte(std::size_t i) { return static_cast<std::uint8_t>((i * 131) ^ (i >> 9)); }

// Writes `size` bytes of the test stream in pieces.
asio::awaitable<bool> writeStream(core::Conn& c, std::size_t size) {
  std::vector<std::uint8_t> buf(48 * 1024 + 7);
  for (std::size_t at = 0; at < size;) {
    std::size_t n = std::min(buf.size(), size - at);
    for (std::size_t i = 0; i < n; ++i) buf[i] = streamByte(at + i);
    if ((co_await c.Write(asio::buffer(buf.data(), n))).ec) co_return false;
    at += n;
  }
  co_return true;
}

// Reads to the end of the stream; the count, or -1 at the first wrong byte.
asio::awaitable<std::int64_t> readStream(core::Conn& c) {
  std::vector<std::uint8_t> buf(64 * 1024);
  std::int64_t at = 0;
  for (;;) {
    auto r = co_await c.Read(asio::buffer(buf));
    for (std::size_t i = 0; i < r.n; ++i) {
      if (buf[i] != streamByte(static_cast<std::size_t>(at) + i)) co_return -1;
    }
    at += static_cast<std::int64_t>(r.n);
    if (r.ec) co_return core::IsEof(r.ec) ? at : -2;
  }
}

// A direct route between two kernel sockets: the application's connection as
// the kernel path hands it over and a plain TCP upstream under the route's
// wrapper. The application half-closes first, the upstream answers only after
// the end of the upload, and the stack closes its connection as soon as the
// handler returns: both streams still arrive whole.
TEST(BridgeTcp, DirectKernelSocketsCarryWholeStreamsAcrossAHalfClose) {
  constexpr std::size_t kUp = 3 << 20;
  constexpr std::size_t kDown = 5 << 20;
  struct Seen {
    std::atomic<std::int64_t> upstreamGot{0};
  };
  auto seen = std::make_shared<Seen>();
  World w;
  RunIo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {ip("127.0.0.1"), 0});
    w.route = [&acc, seen](std::string, std::string,
                           core::ConnPtr) -> asio::awaitable<std::optional<proxy::Upstream>> {
      auto pair = co_await tcpPair(acc, {});
      auto serve = [](core::ConnPtr c, std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
        seen->upstreamGot = co_await readStream(*c);
        co_await writeStream(*c, kDown);
        c->Close();
      };
      asio::co_spawn(co_await asio::this_coro::executor, serve(pair.local, seen), asio::detached);
      co_return proxy::Upstream{pair.app, false};
    };
    tun2socks::Bridge bridge(w.deps(), shortTimes());
    asio::ip::tcp::socket client(ex);
    auto [cerr] = co_await client.async_connect(acc.local_endpoint(), kToken);
    auto [aerr, server] = co_await acc.async_accept(kToken);
    EXPECT_FALSE(cerr || aerr);
    auto app = core::TcpConn::Make(std::move(client));
    core::ConnPtr local = std::make_shared<tun2socks::KernelTcpConn>(
        core::TcpConn::Make(std::move(server)), core::Endpoint{ip("203.0.113.9"), 443},
        core::Endpoint{ip("10.0.0.2"), 40000});
    // As the stack runs a handler: the connection is closed once it returns.
    auto handler = [](tun2socks::Bridge* b, core::ConnPtr local) -> asio::awaitable<void> {
      co_await b->handleTCP(local);
      local->Close();
    };
    auto done = start(ex, handler(&bridge, local));
    EXPECT_TRUE(co_await writeStream(*app, kUp));
    EXPECT_FALSE(app->CloseWrite());
    EXPECT_EQ(co_await readStream(*app), static_cast<std::int64_t>(kDown));
    EXPECT_EQ(seen->upstreamGot.load(), static_cast<std::int64_t>(kUp));
    EXPECT_TRUE(co_await ended(*done, 5s));
    app->Close();
  });
}

TEST(BridgeTcp, DecisionsBeforeRouteSelection) {
  struct Case {
    const char* what;
    const char* dst;
    bool local4;
    std::vector<std::string> asks;
    bool local6 = true;
  } cases[] = {
      {"address literal", "203.0.113.9", true, {"203.0.113.9 80"}},
      {"fake address handed out", "198.18.0.0", true, {"first.example 80"}},
      {"slot renamed", "198.18.0.1", true, {"fifth.example 80"}},
      {"fake address never handed out", "198.18.0.9", true, {}},
      {"no IPv4 source address", "203.0.113.9", false, {}},
      {"IPv6 literal", "2001:db8::9", true, {"2001:db8::9 80"}},
      {"fake IPv6 address", "fd76:7874:7475:f::", true, {"first.example 80"}},
      // Without an IPv6 source the client's own socket would come back
      // into the TUN: refused at once; a fake IPv6 address is routed by
      // name and needs none.
      {"IPv6 literal, no IPv6 source", "2001:db8::9", true, {}, false},
      {"fake IPv6 address, no IPv6 source",
       "fd76:7874:7475:f::",
       true,
       {"first.example 80"},
       false},
  };
  for (const auto& c : cases) {
    World w;
    if (!c.local4) w.local4.reset();
    if (!c.local6) w.local6.reset();
    // A table of 4: the fifth name renames the slot used longest ago.
    for (const char* n : {"first.example", "second.example", "third.example", "fourth.example"})
      w.table.getIpbyDm(n);
    w.table.getDmByIp(ip("198.18.0.0"));
    if (std::string(c.what) == "slot renamed") {
      EXPECT_EQ(w.table.getIpbyDm("fifth.example").to_string(), "198.18.0.1");
    }
    RunIo([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor acc(ex, {ip("127.0.0.1"), 0});
      tun2socks::Bridge bridge(w.deps(), shortTimes());
      auto [app, local] = co_await tcpPair(acc, {ip(c.dst), 80});
      co_await bridge.handleTCP(local);
      // Refused: nothing to relay; the stack closes the connection.
      EXPECT_EQ(w.routeAsks, c.asks) << c.what;
    });
  }
}

// The switch is read per connection: a change applies to the next one.
TEST(BridgeTcp, KillSwitchReachesRouteSelectionPerConnection) {
  World w;
  RunIo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {ip("127.0.0.1"), 0});
    tun2socks::Bridge bridge(w.deps(), shortTimes());
    for (bool on : {false, true, false}) {
      w.killSwitch = on;
      auto [app, local] = co_await tcpPair(acc, {ip("203.0.113.9"), 80});
      co_await bridge.handleTCP(local);
    }
  });
  EXPECT_EQ(w.routeKillSwitch, (std::vector<bool>{false, true, false}));
}

// A connection to a fake address holds it while it lives: new names take
// other addresses, so a second connection to it (an application that looked
// the name up once) still reaches the first name.
TEST(BridgeTcp, LiveConnectionKeepsItsFakeAddress) {
  World w;
  for (const char* n : {"first.example", "second.example", "third.example", "fourth.example"})
    w.table.getIpbyDm(n);
  RunIo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {ip("127.0.0.1"), 0});
    // The first connection waits in route selection until let go.
    auto letGo = std::make_shared<core::Signal>(ex, 1);
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    w.route = [letGo, waiting](std::string, std::string,
                               core::ConnPtr) -> asio::awaitable<std::optional<proxy::Upstream>> {
      if (!waiting->exchange(true)) co_await letGo->async_receive(kToken);
      co_return std::nullopt;
    };
    tun2socks::Bridge bridge(w.deps(), shortTimes());
    auto [app, local] = co_await tcpPair(acc, {ip("198.18.0.0"), 80});
    auto done = start(ex, bridge.handleTCP(local));
    for (int i = 0; i < 200 && !*waiting; ++i) co_await sleepFor(10ms);
    EXPECT_TRUE(*waiting);
    // The other names are used since, so the first one's address is the one
    // used longest ago.
    for (const char* n : {"second.example", "third.example", "fourth.example"})
      w.table.getIpbyDm(n);
    EXPECT_EQ(w.table.getIpbyDm("fifth.example").to_string(), "198.18.0.1");
    EXPECT_EQ(w.table.getIpbyDm("sixth.example").to_string(), "198.18.0.2");
    EXPECT_EQ(w.table.getDmByIp(ip("198.18.0.0")), "first.example");

    auto [app2, local2] = co_await tcpPair(acc, {ip("198.18.0.0"), 80});
    co_await bridge.handleTCP(local2);
    letGo->try_send(boost::system::error_code{});
    EXPECT_TRUE(co_await ended(*done, 5s));
    w.route = nullptr;  // its channel belongs to this io_context
    std::lock_guard lock(w.mu);
    EXPECT_EQ(w.routeAsks, (std::vector<std::string>{"first.example 80", "first.example 80"}));
  });
  // Ended: its address is free to take again, after those used since.
  std::vector<std::string> next;
  for (const char* n : {"seventh.example", "eighth.example", "ninth.example", "tenth.example"})
    next.push_back(w.table.getIpbyDm(n).to_string());
  EXPECT_EQ(next,
            (std::vector<std::string>{"198.18.0.3", "198.18.0.1", "198.18.0.2", "198.18.0.0"}));
}

// Datagrams that pile up arrive whole, in order, one per Read, whichever way
// they were read (one at a time, or several ahead once the flow is busy); one
// longer than the buffer is cut to it.
TEST(DirectUdpConn, BurstsArriveWholeAndInOrder) {
  RunIo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket server(ex, asio::ip::udp::endpoint(ip("127.0.0.1"), 0));
    auto [ec, c] =
        tun2socks::DirectUdpConn::Dial(ex, server.local_endpoint(), std::optional(ip("127.0.0.1")));
    EXPECT_FALSE(ec);
    if (!c) co_return;
    const asio::ip::udp::endpoint to(c->LocalAddr().ip, c->LocalAddr().port);
    auto sizeOf = [](int round, int i) {
      return i == 5 ? 65000 : 1 + static_cast<std::size_t>((i * 977 + round * 31) % 3000);
    };
    auto fillOf = [](int round, int i) { return static_cast<char>('a' + (round * 7 + i) % 26); };
    // Several rounds: the read-ahead buffers are taken during a burst and
    // given back when the flow goes idle in between.
    for (int round = 0; round < 3; ++round) {
      constexpr int kCount = 40;
      for (int i = 0; i < kCount; ++i) {
        std::string d(sizeOf(round, i), fillOf(round, i));
        server.send_to(asio::buffer(d), to);
      }
      std::vector<char> buf(65535);
      for (int i = 0; i < kCount; ++i) {
        const std::size_t want = sizeOf(round, i);
        // The 10th datagram is read into a buffer of 100 bytes.
        const std::size_t room = i == 10 ? 100 : buf.size();
        c->SetReadDeadline(core::SteadyClock::now() + 2s);
        auto r = co_await c->Read(asio::buffer(buf.data(), room));
        EXPECT_FALSE(r.ec) << round << " " << i;
        if (r.ec) co_return;
        EXPECT_EQ(r.n, std::min(want, room)) << round << " " << i;
        EXPECT_EQ(std::string(buf.data(), r.n), std::string(r.n, fillOf(round, i)))
            << round << " " << i;
      }
      c->SetReadDeadline(core::SteadyClock::now() + 50ms);
      auto idle = co_await c->Read(asio::buffer(buf));
      EXPECT_TRUE(core::IsTimeout(idle.ec));
    }
    c->Close();
  });
}

TEST(DirectUdpConn, OneDatagramPerCallAndReadDeadline) {
  RunIo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Echo server(ex);
    asio::co_spawn(ex, server.serve(), asio::detached);
    auto [ec, c] =
        tun2socks::DirectUdpConn::Dial(ex, {ip("127.0.0.1"), server.port()}, ip("127.0.0.1"));
    EXPECT_FALSE(ec);
    if (!c) co_return;
    EXPECT_EQ(c->LocalAddr().ip, ip("127.0.0.1"));
    EXPECT_EQ(c->RemoteAddr().port, server.port());
    co_await c->Write(asio::buffer(std::string("a")));
    co_await c->Write(asio::buffer(std::string("bc")));
    char buf[64];
    auto r1 = co_await c->Read(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r1.n), "from 127.0.0.1:a");
    auto r2 = co_await c->Read(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r2.n), "from 127.0.0.1:bc");
    c->SetReadDeadline(core::SteadyClock::now() + 50ms);
    auto r3 = co_await c->Read(asio::buffer(buf));
    EXPECT_TRUE(core::IsTimeout(r3.ec));
    c->Close();
    c->Close();
    auto r4 = co_await c->Read(asio::buffer(buf));
    EXPECT_TRUE(core::IsClosed(r4.ec));
    // A family mismatch between bind and destination fails, not silently.
    auto [ec6, c6] =
        tun2socks::DirectUdpConn::Dial(ex, {ip("::1"), server.port()}, ip("127.0.0.1"));
    EXPECT_TRUE(ec6);
    server.sock.close();
  });
}

}  // namespace
