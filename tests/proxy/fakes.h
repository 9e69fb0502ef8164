// Fakes of route selection's dependencies and loopback peers for the probe.
#pragma once

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "core/tcp_conn.h"
#include "proxy/route.h"

namespace fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connection that keeps what is written to it (a tunnel stream).
class MemConn final : public core::Conn {
 public:
  // Every read reports end of stream at once, so a relay reading from this connection finishes
  // straight away.
  asio::awaitable<core::IoResult> Read(asio::mutable_buffer) override {
    co_return core::IoResult{core::Errc::eof, 0};
  }
  asio::awaitable<core::IoResult> Write(asio::const_buffer b) override {
    // Writes may come from more than one runtime thread, so appending happens under mu.
    std::lock_guard lock(mu);
    written.append(static_cast<const char*>(b.data()), b.size());
    co_return core::IoResult{{}, b.size()};
  }
  // Only records the call; ConnTable tests read closed to see that a reset reached the connection.
  void Close() override { closed = true; }
  core::Endpoint LocalAddr() const override { return {}; }
  core::Endpoint RemoteAddr() const override { return {}; }
  void SetReadDeadline(core::Deadline) override {}
  void SetWriteDeadline(core::Deadline) override {}
  std::string Written() {
    // Returns a copy taken under the lock, so the caller never reads the string while a write
    // appends to it.
    std::lock_guard lock(mu);
    return written;
  }

  std::mutex mu;
  std::string written;
  bool closed = false;
};

// How a dialled address behaves.
enum class Peer { greet, silent, oneByte, resetAfterBytes, timeout, refused, unreachable };

// Loopback servers, one per behaviour, on a thread of their own.
class Peers {
 public:
  // Binds one loopback acceptor on port 0 for each behaviour that needs a server, so the system
  // picks a free port, and records that port. timeout, refused and unreachable get no server:
  // World's dialByIp returns their errors without connecting.
  Peers() {
    for (Peer p : {Peer::greet, Peer::silent, Peer::oneByte, Peer::resetAfterBytes}) {
      // acceptors_ is a std::list because each accept handler keeps a reference to its acceptor,
      // and a list never moves its elements when one is added.
      auto& acc = acceptors_.emplace_back(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      ports_[p] = acc.local_endpoint().port();
      accept(acc, p);
    }
    // The thread starts only after every acceptor has its first accept queued, so io_.run() has
    // work and does not return at once.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Peers() {
    // Stopping first makes run() return with handlers still pending, so join cannot wait on open
    // connections.
    io_.stop();
    thread_.join();
  }
  // at() throws for a behaviour that has no server; the dial fake never asks for those.
  std::uint16_t Port(Peer p) { return ports_.at(p); }
  // What the servers received, per behaviour.
  std::string Received(Peer p) {
    std::lock_guard lock(mu_);
    return received_[p];
  }

 private:
  void accept(tcp::acceptor& acc, Peer p) {
    // The acceptor is re-armed after every completion, failed ones included, so each port keeps
    // taking connections for the life of the object.
    acc.async_accept([this, &acc, p](boost::system::error_code ec, tcp::socket s) {
      if (!ec) serve(std::make_shared<tcp::socket>(std::move(s)), p);
      accept(acc, p);
    });
  }
  void serve(std::shared_ptr<tcp::socket> s, Peer p) {
    // The greeting is written synchronously before any read, so the dialler sees it without
    // sending anything first.
    if (p == Peer::greet) asio::write(*s, asio::buffer(std::string("220 hello\r\n")));
    // The buffer and the socket are shared pointers held by the handler, which keeps both alive
    // until the read completes.
    auto buf = std::make_shared<std::array<char, 4096>>();
    s->async_read_some(asio::buffer(*buf),
                       [this, s, buf, p](boost::system::error_code ec, std::size_t n) {
                         if (ec) return;
                         {
                           std::lock_guard lock(mu_);
                           received_[p].append(buf->data(), n);
                         }
                         // oneByte answers exactly one byte, and only after the first bytes
                         // arrive.
                         if (p == Peer::oneByte) asio::write(*s, asio::buffer(std::string("X")));
                         if (p == Peer::resetAfterBytes) {
                           // Lingering with a zero timeout makes close send a reset instead of an
                           // orderly shutdown, so the dialler sees the connection reset rather
                           // than end of stream.
                           s->set_option(asio::socket_base::linger(true, 0));
                           s->close();
                           return;
                         }
                         serve2(s, buf, p);
                       });
  }
  void serve2(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::array<char, 4096>> buf, Peer p) {
    // Keeps reading and recording until the peer closes or an error ends the loop; nothing more is
    // sent.
    s->async_read_some(asio::buffer(*buf),
                       [this, s, buf, p](boost::system::error_code ec, std::size_t n) {
                         if (ec) return;
                         {
                           std::lock_guard lock(mu_);
                           received_[p].append(buf->data(), n);
                         }
                         serve2(s, buf, p);
                       });
  }

  asio::io_context io_;
  std::list<tcp::acceptor> acceptors_;
  std::map<Peer, std::uint16_t> ports_;
  std::mutex mu_;
  // Guarded by mu_, because it is filled on the server thread and read from the test thread.
  std::map<Peer, std::string> received_;
  std::thread thread_;
};

// Every dependency of the router, recording what route selection asked.
struct World {
  // Route selection runs on this runtime; Run and ClientPair both use it.
  core::Runtime rt{2};
  Peers peers;

  // Each field below is read by one of the Deps() callbacks, so a test sets them before the route
  // selection it checks.
  bool server = true;
  rules::ProxyMode mode = rules::ProxyMode::Smart;
  // Host to the character that prsVal returns; ruleName also uses it to build the rule's name.
  std::map<std::string, char> rules;
  // Host to its addresses, each with the one-byte value stored in resolver::IpSet.
  std::map<std::string, std::vector<std::pair<std::string, std::uint8_t>>> dns;
  std::map<std::string, Peer> behaviour;  // by address; unknown addresses greet
  bool tunnelRefuses = false;
  // The tunnel known unreachable (RouteDeps::tunnelDown).
  bool tunnelDown = false;
  // This machine's addresses besides loopback.
  std::vector<std::string> own = {"192.168.1.5", "2001:db8::5"};

  // Guards trace and lastTunnel, which callbacks fill from runtime threads while the test thread
  // reads them.
  std::mutex mu;
  std::shared_ptr<MemConn> lastTunnel;
  // Every call in order: "dial 1.2.3.4 1s", "system host:80 60s", "edge 443 100",
  // "tunnel host:443", "learn 2host".
  std::vector<std::string> trace;

  static std::string dur(std::chrono::steady_clock::duration d) {
    // Whole seconds print in seconds and anything else in milliseconds: 1000 ms gives "1s", 1500
    // ms gives "1500ms", and zero gives "0s".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms % 1000 ? std::to_string(ms) + "ms" : std::to_string(ms / 1000) + "s";
  }
  void note(std::string s) {
    std::lock_guard lock(mu);
    trace.push_back(std::move(s));
  }

  asio::awaitable<dialer::DialResult> connectTo(std::uint16_t port) {
    // The socket is made on the coroutine's own executor, so the connection belongs to the strand
    // that dialled it.
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    boost::system::error_code ec;
    // The open error is not checked; a failed open shows up as the Connect error.
    s.open(tcp::v4(), ec);
    auto c = core::TcpConn::Make(std::move(s));
    auto err = co_await c->Connect({asio::ip::address_v4::loopback(), port});
    if (err) co_return dialer::DialResult{err, nullptr};
    co_return dialer::DialResult{{}, c};
  }

  proxy::RouteDeps Deps() {
    // Every callback that route selection may call first notes itself in trace, so a test can
    // compare the full order of calls and their timeouts.
    proxy::RouteDeps d;
    d.serviceDomain = [] { return std::string("voxtera.example"); };
    d.hasServer = [this] { return server; };
    d.prsVal = [this](std::string_view h) {
      note("rule " + std::string(h));
      auto it = rules.find(std::string(h));
      // char(0) stands for "no rule" when the host is not in rules.
      return it == rules.end() ? char(0) : it->second;
    };
    // As rules::RuleName: no rule is named in global mode.
    d.ruleName = [this](std::string_view h) {
      auto it = rules.find(std::string(h));
      if (it == rules.end() || mode == rules::ProxyMode::Global) return std::string();
      // The rule character is put before the host: rules["x.example"] = '2' gives "2x.example".
      return std::string(1, it->second) + std::string(h);
    };
    d.proxyMode = [this] { return mode; };
    d.ipByHost = [this](std::string host) -> asio::awaitable<resolver::HostIpsPtr> {
      note("resolve " + host);
      auto it = dns.find(host);
      // An unknown host resolves to a null pointer rather than to an empty set.
      if (it == dns.end()) co_return nullptr;
      resolver::IpSet set;
      // Min starts at 255 so that the smallest value among the addresses wins; with values 3 and 7
      // it ends at 3.
      set.Min = 255;
      for (auto& [ip, c] : it->second) {
        set.Ips.push_back({asio::ip::make_address(ip), c});
        set.Min = std::min(set.Min, c);
        set.Max = std::max(set.Max, c);
      }
      auto rec = std::make_shared<resolver::HostIps>();
      rec->Set(set);
      co_return rec;
    };
    d.dialByIp = [this](core::ContextPtr, asio::ip::address ip, std::string,
                        proxy::RouteDeps::Duration t) -> asio::awaitable<dialer::DialResult> {
      note("dial " + ip.to_string() + " " + dur(t));
      // Addresses missing from behaviour connect to the greeting server.
      Peer p = behaviour.count(ip.to_string()) ? behaviour[ip.to_string()] : Peer::greet;
      switch (p) {
        case Peer::timeout: co_return dialer::DialResult{core::Errc::timeout, nullptr};
        case Peer::refused:
          co_return dialer::DialResult{std::make_error_code(std::errc::connection_refused),
                                       nullptr};
        case Peer::unreachable:
          co_return dialer::DialResult{std::make_error_code(std::errc::network_unreachable),
                                       nullptr};
        // Only behaviours with a real server get here; each connects to that server's loopback
        // port.
        default: co_return co_await connectTo(peers.Port(p));
      }
    };
    d.dialByAddr = [this](core::ContextPtr, std::string target,
                          proxy::RouteDeps::Duration t) -> asio::awaitable<dialer::DialResult> {
      note("system " + target + " " + dur(t));
      // Dialling by name ignores the target and always reaches the greeting server.
      co_return co_await connectTo(peers.Port(Peer::greet));
    };
    d.cdnConn = [this](std::string port, int n) -> asio::awaitable<proxy::RouteDeps::CdnResult> {
      note("edge " + port + " " + std::to_string(n));
      auto [ec, c] = co_await connectTo(peers.Port(Peer::greet));
      co_return proxy::RouteDeps::CdnResult{ec, c};
    };
    d.tunnelConn = [this](std::string target, int kind, core::ConnPtr,
                          bool failFast) -> asio::awaitable<core::ConnPtr> {
      // The trace marks kind only as " udp" when it is nonzero, and adds " fail-fast" when asked
      // to fail fast.
      note("tunnel " + target + (kind ? " udp" : "") + (failFast ? " fail-fast" : ""));
      std::lock_guard lock(mu);
      // A refusing tunnel gives a null connection rather than an error code; lastTunnel keeps the
      // last connection given out.
      if (tunnelRefuses) co_return nullptr;
      // Each tunnel is a fresh MemConn kept in lastTunnel, so a test can read what route selection
      // wrote into it.
      lastTunnel = std::make_shared<MemConn>();
      co_return lastTunnel;
    };
    d.tunnelDown = [this] { return tunnelDown; };
    d.learn = [this](std::string entry) -> asio::awaitable<void> {
      note("learn " + entry);
      co_return;
    };
    d.lookupHost = [this](core::ContextPtr, std::string host,
                          proxy::RouteDeps::Duration t) -> asio::awaitable<dialer::LookupResult> {
      note("lookup " + host + " " + dur(t));
      auto it = dns.find(host);
      if (it == dns.end()) {
        // An unknown name fails with host_unreachable; a known one gives its addresses in the
        // order listed in dns.
        co_return dialer::LookupResult{std::make_error_code(std::errc::host_unreachable), {}};
      }
      std::vector<asio::ip::address> ips;
      for (auto& [ip, c] : it->second) ips.push_back(asio::ip::make_address(ip));
      co_return dialer::LookupResult{{}, ips};
    };
    d.ownAddresses = [this] {
      std::vector<asio::ip::address> out;
      for (const auto& a : own) out.push_back(asio::ip::make_address(a));
      return out;
    };
    return d;
  }

  template <typename T>
  T Run(asio::awaitable<T> aw) {
    // Spawns on a new strand and blocks on the future, so an exception thrown in the coroutine is
    // rethrown here by get().
    return asio::co_spawn(rt.NewStrand(), std::move(aw), asio::use_future).get();
  }
};

// A connected pair: the application's plain socket and the route's TcpConn.
struct ClientPair {
  // plain is declared before app because app is built on it.
  asio::io_context plain;
  tcp::socket app{plain};
  std::shared_ptr<core::TcpConn> conn;

  explicit ClientPair(core::Runtime& rt) {
    tcp::acceptor acc(plain, {asio::ip::address_v4::loopback(), 0});
    // Connecting before accepting works because the listening socket queues the connection until
    // accept takes it.
    app.connect(acc.local_endpoint());
    tcp::socket accepted(plain);
    acc.accept(accepted);
    tcp::socket inner(rt.Io());
    // The accepted descriptor is moved onto the runtime's io_context, so the TcpConn runs on the
    // runtime while app stays a blocking socket on plain.
    inner.assign(tcp::v4(), accepted.release());
    conn = core::TcpConn::Make(std::move(inner));
  }
};

}  // namespace fakes
