#include "proxy/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/address.h"
#include "core/error.h"
#include "core/runtime.h"
#include "proxy/request.h"
#include "util/log.h"

namespace proxy {
namespace {

const auto kToken = asio::as_tuple(asio::use_awaitable);
using tcp = asio::ip::tcp;

// Reads exactly buf.size() bytes.
asio::awaitable<std::error_code> readFull(core::Conn& c, asio::mutable_buffer buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await c.Read(buf + got);
    got += r.n;
    if (got < buf.size() && r.ec) co_return r.ec;
  }
  co_return std::error_code{};
}

// The client side of an HTTP proxy request: what was read past the head
// comes first. For an absolute-form request the stream is the rewritten head
// and exactly the request's body; whatever the client sends after that is not
// forwarded (the origin was asked to close after its response, and so is the
// client then), and reads wait for the client's end instead.
class RequestConn final : public core::Conn {
 public:
  RequestConn(core::ConnPtr inner, std::string prefix, std::optional<std::uint64_t> body)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), body_(body) {}

  asio::awaitable<core::IoResult> Read(asio::mutable_buffer buf) override {
    if (off_ < prefix_.size()) {
      std::size_t n = std::min(buf.size(), prefix_.size() - off_);
      std::memcpy(buf.data(), prefix_.data() + off_, n);
      off_ += n;
      if (off_ == prefix_.size()) std::string().swap(prefix_), off_ = 0;
      co_return core::IoResult{{}, n};
    }
    if (!body_) co_return co_await inner_->Read(buf);
    if (*body_ > 0) {
      auto r = co_await inner_->Read(
          asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), *body_)));
      *body_ -= r.n;
      co_return r;
    }
    for (;;) {
      auto r = co_await inner_->Read(buf);
      if (r.ec) co_return core::IoResult{r.ec, 0};
    }
  }
  asio::awaitable<core::IoResult> Write(asio::const_buffer buf) override {
    return inner_->Write(buf);
  }
  void Close() override { inner_->Close(); }
  core::Endpoint LocalAddr() const override { return inner_->LocalAddr(); }
  core::Endpoint RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(core::Deadline t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(core::Deadline t) override { inner_->SetWriteDeadline(t); }
  void SetDeadline(core::Deadline t) override { inner_->SetDeadline(t); }

 private:
  core::ConnPtr inner_;
  std::string prefix_;
  std::size_t off_ = 0;
  std::optional<std::uint64_t> body_;
};

std::string httpError(const std::string& status) {
  return "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace

Listener::Listener(asio::any_io_executor ex, tcp::acceptor acc, Router& router, ServerTimes times)
    : ex_(std::move(ex)), acc_(std::move(acc)), router_(router), times_(times) {
  boost::system::error_code ec;
  endpoint_ = acc_.local_endpoint(ec);
}

std::shared_ptr<Listener> Listener::Listen(asio::any_io_executor ex, asio::ip::address addr,
                                           std::uint16_t first, Router& router, ServerTimes times) {
  auto open = [&](std::uint16_t port, boost::system::error_code& ec) {
    tcp::acceptor acc(ex);
    tcp::endpoint ep(addr, port);
    acc.open(ep.protocol(), ec);
    if (ec && addr.is_v6() && addr.is_unspecified()) {
      ep = tcp::endpoint(asio::ip::address_v4::any(), port);
      acc.open(ep.protocol(), ec);
    }
    if (!ec && ep.protocol() == tcp::v6() && addr.is_unspecified()) {
      acc.set_option(asio::ip::v6_only(false), ec);
    }
    // Connections of an earlier run still in TIME_WAIT do not keep a
    // restarted client off its port (another listener still does).
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    return acc;
  };
  for (unsigned port = first; port <= (first == 0 ? 0u : 65534u); ++port) {
    boost::system::error_code ec;
    auto acc = open(static_cast<std::uint16_t>(port), ec);
    if (!ec) return std::make_shared<Listener>(ex, std::move(acc), router, times);
    util::WriteStrLog("net.Listen:", ec.message());
  }
  return nullptr;
}

std::string Listener::Address() const {
  return core::Endpoint{endpoint_.address(), endpoint_.port()}.String();
}

void Listener::Start() { core::Spawn(ex_, acceptSocket5()); }

void Listener::Close() {
  auto self = shared_from_this();
  asio::post(acc_.get_executor(), [self] {
    boost::system::error_code ec;
    self->acc_.close(ec);
  });
}

asio::awaitable<void> Listener::acceptSocket5() {
  auto self = shared_from_this();
  for (;;) {
    // Each connection lives on the next loop, with the socket made there.
    auto ex = core::Runtime::SpreadExecutor(ex_);
    tcp::endpoint peer;
    auto [ec, sock] = co_await acc_.async_accept(ex, peer, kToken);
    if (ec == asio::error::operation_aborted || !acc_.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: try again, without spinning.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        asio::steady_timer pause(ex_, std::chrono::milliseconds(10));
        co_await pause.async_wait(kToken);
      }
      continue;
    }
    core::Spawn(ex, handleConn(core::TcpConn::MakeAccepted(std::move(sock), peer)));
  }
}

asio::awaitable<void> Listener::handleConn(std::shared_ptr<core::TcpConn> client) {
  auto peer = client->RemoteAddr().ip;
  if (!PeerAllowed(peer)) {
    client->Close();
    co_return;
  }
  RouteOptions opt{.allowLocal = core::Unmapped(peer).is_loopback()};
  client->SetDeadline(core::SteadyClock::now() + times_.handshake);
  // Two bytes tell the protocol and take no more than either sends first: a
  // SOCKS5 greeting has at least three, an HTTP request line far more.
  char start[2] = {};
  if (co_await readFull(*client, asio::buffer(start))) {
    client->Close();
    co_return;
  }
  const char first = start[0];
  if (static_cast<std::uint8_t>(first) == kSocksVersion) {
    co_await socks5(std::move(client), static_cast<std::uint8_t>(start[1]), opt);
  } else if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) {
    co_await httpProxy(std::move(client), std::string_view(start, 2), opt);
  } else {
    client->Close();  // another SOCKS version, TLS, ...
  }
}

asio::awaitable<void> Listener::socks5(std::shared_ptr<core::TcpConn> client, std::uint8_t methods,
                                       RouteOptions opt) {
  // Greeting and request are read exactly, so that the application's first
  // bytes stay in the connection for the probe and the relay.
  std::uint8_t buf[300];
  buf[0] = kSocksVersion;
  buf[1] = methods;
  std::size_t len = 2;
  for (;;) {
    auto g = ParseSocks5Greeting({buf, len});
    if (g.status == ParseStatus::bad) break;
    if (g.status == ParseStatus::ok) {
      static const std::uint8_t kNoAuth[2] = {5, 0};
      if ((co_await client->Write(asio::buffer(kNoAuth))).ec) break;
      len = 0;
      Socks5Request req;
      for (;;) {
        req = ParseSocks5Request({buf, len});
        if (req.status != ParseStatus::needMore) break;
        if (co_await readFull(*client, asio::buffer(buf + len, req.size - len))) break;
        len = req.size;
      }
      if (req.status != ParseStatus::ok || req.command != kSocksConnect) break;

      std::uint8_t reply[3 + 262] = {5, 0, 0};
      std::copy(req.addressPart.begin(), req.addressPart.end(), reply + 3);
      if ((co_await client->Write(asio::buffer(reply, 3 + req.addressPart.size()))).ec) break;
      client->SetDeadline(core::kNoDeadline);

      resolver::HostIpsPtr record;
      if (req.target.ip) record = resolver::newHostIp({*req.target.ip});
      auto up =
          co_await router_.GetConnByHost(req.target.host, req.target.Port(), record, client, opt);
      if (!up) break;
      co_await relay(std::move(client), std::move(up));
      co_return;
    }
    if (g.size > sizeof buf || co_await readFull(*client, asio::buffer(buf + len, g.size - len))) {
      break;
    }
    len = g.size;
  }
  client->Close();
}

asio::awaitable<void> Listener::httpProxy(std::shared_ptr<core::TcpConn> client,
                                          std::string_view start, RouteOptions opt) {
  std::string head(start);
  HttpProxyRequest req;
  char chunk[4096];
  for (;;) {
    req = ParseHttpProxyRequest(head);
    if (req.status != ParseStatus::needMore) break;
    auto r = co_await client->Read(asio::buffer(chunk));
    head.append(chunk, r.n);
    if (r.ec && r.n == 0) {
      client->Close();
      co_return;
    }
  }
  if (req.status == ParseStatus::bad) {
    co_await client->Write(asio::buffer(httpError(req.error)));
    client->Close();
    co_return;
  }
  std::string rest = head.substr(req.headSize);
  std::string().swap(head);

  core::ConnPtr side;
  if (req.connect) {
    static const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    if ((co_await client->Write(asio::buffer(kEstablished))).ec) {
      client->Close();
      co_return;
    }
    side = rest.empty() ? core::ConnPtr(client)
                        : std::make_shared<RequestConn>(client, std::move(rest), std::nullopt);
  } else {
    std::uint64_t inHead = std::min<std::uint64_t>(rest.size(), req.contentLength);
    std::string prefix = std::move(req.forward);
    prefix.append(rest, 0, inHead);
    side = std::make_shared<RequestConn>(client, std::move(prefix), req.contentLength - inHead);
  }
  client->SetDeadline(core::kNoDeadline);

  resolver::HostIpsPtr record;
  if (req.target.ip) record = resolver::newHostIp({*req.target.ip});
  auto up = co_await router_.GetConnByHost(req.target.host, req.target.Port(), record, side, opt);
  if (!up) {
    if (!req.connect) co_await client->Write(asio::buffer(httpError("502 Bad Gateway")));
    client->Close();
    co_return;
  }
  co_await relay(std::move(side), std::move(up));
}

asio::awaitable<void> Listener::relay(core::ConnPtr client, ConnPtr up) {
  if (up->P) {
    co_await util::Local2Remote(std::move(client), std::move(up), times_.relay);
    co_return;
  }
  auto tcpClient = std::dynamic_pointer_cast<core::TcpConn>(client);
  auto tcpUp = std::dynamic_pointer_cast<core::TcpConn>(up->Inner());
  if (tcpClient && tcpUp) {
    co_await util::RelayTcp(std::move(tcpClient), std::move(tcpUp), times_.relay);
    co_return;
  }
  core::Spawn(co_await asio::this_coro::executor, util::Remote2Local(client, up, times_.relay));
  co_await util::Local2Remote(std::move(client), std::move(up), times_.relay);
}

ServerAddrs Server() {
  static std::mutex mu;
  static std::shared_ptr<Listener> listener;
  std::lock_guard lock(mu);
  if (listener) {
    util::WriteStrLog("s5Server not nil");
  } else {
    listener = Listener::Listen(core::Runtime::Get().Executor(), asio::ip::address_v6::any(), 1080,
                                DefaultRouter());
    if (!listener) std::_Exit(-1);
    listener->Start();
  }
  auto a = listener->Address();
  return {a, a};
}

}  // namespace proxy
