// tunnel: makes a server current and forwards every connection accepted on a
// local address (or every datagram, with --udp) through a tunnel stream to one
// destination. Serves until SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "core/error.h"
#include "core/tcp_conn.h"
#include "dialer/dialer.h"
#include "edge/init.h"
#include "tls/methods.h"
#include "tunnel/tunnel.h"
#include "util/log.h"
#include "util/process_info.h"
#include "util/relay.h"
#include "vxdiag.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
// Completion token that yields an (error, result) tuple instead of throwing.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// The value of `name` in "?id=..&token=..", percent-decoded.
std::string queryValue(std::string_view q, std::string_view name) {
  // Only one leading '?' is dropped. Parts are separated by '&'.
  if (!q.empty() && q.front() == '?') q.remove_prefix(1);
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    // The whole key must equal name and the part must contain '='. For "id", a bare "id" or
    // "idx=1" does not match. The first match wins.
    if (part.substr(0, eq) == name && eq != std::string_view::npos) {
      std::string out;
      auto v = part.substr(eq + 1);
      for (std::size_t i = 0; i < v.size(); ++i) {
        // Only '%' followed by two hex digits is decoded; '+' and incomplete escapes are copied as
        // they are. For example, "a%2Fb" gives "a/b", while "a%2" stays "a%2".
        if (v[i] == '%' && i + 2 < v.size() &&
            std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
          out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
        } else {
          out.push_back(v[i]);
        }
      }
      return out;
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  // An absent name gives the same empty result as an empty value.
  return {};
}

// Opens a non-datagram tunnel stream to `to` and hands over `local` as the return target, then
// copies the local side's data into the stream. If opening fails, local is closed and logged.
asio::awaitable<void> forwardTcp(tunnel::Tunnel* tun, std::string to, core::ConnPtr local) {
  auto [ec, stream] = co_await tun->getProxyConnWs3(to, false, local);
  if (ec) {
    util::WriteStrLog("vxdiag tunnel: ", to, " ", ec.message());
    local->Close();
    co_return;
  }
  // The session's reader writes the server's data into `local`.
  co_await util::Local2Remote(local, stream);
}

// Each accepted socket gets an executor from SpreadExecutor and its own forwarding task. Any
// accept error ends the loop.
asio::awaitable<void> acceptTcp(tunnel::Tunnel* tun, std::shared_ptr<tcp::acceptor> acc,
                                std::string to) {
  for (;;) {
    auto ex = core::Runtime::SpreadExecutor(acc->get_executor());
    auto [ec, sock] = co_await acc->async_accept(ex, kToken);
    if (ec) co_return;
    core::ConnPtr local = core::TcpConn::Make(std::move(sock));
    core::Spawn(ex, forwardTcp(tun, to, local));
  }
}

// One local UDP peer: what the tunnel sends back goes to it.
class UdpPeer final : public core::Conn {
 public:
  // Inbound datagrams reach the tunnel through serveUdp, so Read only reports closed. Write sends
  // one datagram to the peer over the shared socket and reports the full size whatever send_to
  // returned.
  UdpPeer(std::shared_ptr<udp::socket> s, udp::endpoint peer) : s_(std::move(s)), peer_(peer) {}
  asio::awaitable<core::IoResult> Read(asio::mutable_buffer) override {
    co_return core::IoResult{core::Errc::closed, 0};
  }
  asio::awaitable<core::IoResult> Write(asio::const_buffer b) override {
    if (closed_) co_return core::IoResult{core::Errc::closed, 0};
    boost::system::error_code ec;
    s_->send_to(b, peer_, 0, ec);  // one datagram; a full buffer drops it
    co_return core::IoResult{{}, b.size()};
  }
  // Only marks this peer closed; the socket stays open because other peers share it.
  void Close() override { closed_ = true; }
  core::Endpoint LocalAddr() const override { return {}; }
  core::Endpoint RemoteAddr() const override { return {peer_.address(), peer_.port()}; }
  void SetReadDeadline(core::Deadline) override {}
  void SetWriteDeadline(core::Deadline) override {}

 private:
  std::shared_ptr<udp::socket> s_;
  udp::endpoint peer_;
  std::atomic<bool> closed_{false};
};

asio::awaitable<void> serveUdp(tunnel::Tunnel* tun, std::shared_ptr<udp::socket> s,
                               std::string to) {
  // One tunnel stream per source endpoint. The map is used only by this coroutine, so it needs no
  // lock.
  std::map<udp::endpoint, core::ConnPtr> streams;
  std::vector<char> buf(65535);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, kToken);
    if (ec) co_return;
    // operator[] inserts an empty slot. If opening fails, the slot is erased so the peer's next
    // datagram tries again.
    auto& stream = streams[from];
    if (!stream) {
      auto [oe, st] = co_await tun->getProxyConnWs3(to, true, std::make_shared<UdpPeer>(s, from));
      if (oe) {
        util::WriteStrLog("vxdiag tunnel: ", to, " ", oe.message());
        streams.erase(from);
        continue;
      }
      stream = st;
    }
    auto w = co_await stream->Write(asio::buffer(buf.data(), n));
    // A failed write closes the stream and drops it, so the peer's next datagram opens a new
    // stream.
    if (w.ec) {
      stream->Close();
      streams.erase(from);
    }
  }
}

// Parses the server spec and blocks the stop signals. It sets up logging, cookies and optional
// edges, builds the TLS methods and the tunnel, makes the server current, then binds --listen and
// serves TCP or UDP until a signal.
int tunnelCmd(const std::vector<std::string>& args) {
  vxdiag::Options opt(args, {"udp"});
  auto server = opt.Get("server");
  auto listen = opt.Get("listen");
  auto to = opt.Get("to");
  if (!server || !listen || !to) {
    return vxdiag::Fail(
        "usage: vxdiag tunnel --server 'ID|URL|HOST|KIND' --query Q [--ca PEM] [--data-dir DIR] "
        "--listen ADDR:PORT "
        "--to HOST:PORT [--udp]");
  }
  // Splits on every '|'; exactly four fields are required, and empty fields count. "a|b|c|d" and
  // "|||" give four fields; "a|b" gives two and fails.
  std::vector<std::string> parts;
  std::string_view rest = *server;
  for (;;) {
    auto bar = rest.find('|');
    parts.emplace_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (parts.size() != 4) return vxdiag::Fail("--server takes ID|URL|HOST|KIND");
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGTERM);
  sigaddset(&ends, SIGINT);
  // Blocked before any runtime task starts, so the threads inherit the mask and only sigwait sees
  // the signals.
  pthread_sigmask(SIG_BLOCK, &ends, nullptr);
  util::SetLogFd(STDERR_FILENO);
  util::MakeCookieFiller();
  if (auto dir = opt.Get("data-dir")) {
    // Edge addresses, for the CDN kinds.
    util::SetDataDir(*dir);
    vxdiag::Run(cdnIp::InitCdnIp(10, 0));
  }
  tlsconn::MethodsConfig cfg;
  cfg.CaFile = opt.Get("ca", "");
  // A static, never-deleted pointer lets the capture-less opener below reach the methods object
  // for the life of the process.
  static const tlsconn::Methods* methods = new tlsconn::Methods(cfg);
  auto opener = [](std::string addr, std::string kind,
                   std::string name) -> asio::awaitable<tunnel::ConnResult> {
    auto [ec, c] = co_await methods->getTlsConn(std::move(addr), std::move(kind), std::move(name),
                                                false, core::Context::Background());
    co_return tunnel::ConnResult{ec, c};
  };
  // Never destroyed: its sessions' tasks run until the process ends.
  auto* tun = new tunnel::Tunnel(tunnel::TunnelTimes{}, opener);
  const std::string q = opt.Get("query", "");
  // The session id and token come from --query, for example "?id=a&token=b".
  tun->SetSessionQuery(queryValue(q, "id"), queryValue(q, "token"));
  // The fields come from the spec in order, with ID filling the first two.
  tun->SetCurrent(tunnel::CdnInfo{parts[0], parts[0], parts[1], parts[2], parts[3]});

  std::string host, port;
  if (dialer::SplitHostPort(*listen, host, port)) return vxdiag::Fail("bad --listen " + *listen);
  boost::system::error_code ec;
  // An empty host, as in ":8080", listens on 127.0.0.1.
  auto ip = asio::ip::make_address(host.empty() ? "127.0.0.1" : host, ec);
  if (ec) return vxdiag::Fail("bad --listen " + *listen);
  // Checks digits and length before stoul, so it cannot throw, and the value must be at most
  // 65535. Port 0 passes, letting the system choose; the chosen port is read back into bound.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return vxdiag::Fail("bad --listen " + *listen);
  }
  const auto p = static_cast<unsigned short>(std::stoul(port));
  auto& rt = core::Runtime::Get();
  core::Endpoint bound;
  if (opt.Has("udp")) {
    auto s = std::make_shared<udp::socket>(rt.NewStrand());
    s->open(udp::endpoint(ip, p).protocol(), ec);
    if (!ec) s->bind(udp::endpoint(ip, p), ec);
    if (ec) return vxdiag::Fail("listen: " + ec.message());
    bound = {s->local_endpoint().address(), s->local_endpoint().port()};
    core::Spawn(serveUdp(tun, s, *to));
  } else {
    auto acc = std::make_shared<tcp::acceptor>(rt.NewStrand());
    acc->open(tcp::endpoint(ip, p).protocol(), ec);
    // Lets a new run bind the port while earlier connections on it are still closing.
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(tcp::endpoint(ip, p), ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return vxdiag::Fail("listen: " + ec.message());
    bound = {acc->local_endpoint().address(), acc->local_endpoint().port()};
    core::Spawn(acceptTcp(tun, acc, *to));
  }
  // Printed only once the socket is bound, with the actual address and port.
  vxdiag::Emit(util::Json{{"forward", bound.String()}});
  int sig = 0;
  sigwait(&ends, &sig);
  return 0;
}
VXDIAG_COMMAND("tunnel", tunnelCmd,
               "tunnel --server 'ID|URL|HOST|KIND' --query Q [--ca PEM] [--data-dir DIR] --listen "
               "ADDR:PORT --to "
               "HOST:PORT [--udp]");

}  // namespace
