#include "capture/bridge.h"
#include "core/sleep.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "capture/direct_udp_conn.h"
#include "capture/tun2socks.h"
#include "core/address.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/runtime.h"
#include "dialer/dialer.h"
#include "dns/query.h"
#include "dns/resolver.h"
#include "proxy/conn_table.h"
#include "proxy/request.h"
#include "proxy/route.h"
#include "rules/rules.h"
#include "util/bytes_pool.h"
#include "util/json_file.h"
#include "util/log.h"
#include "util/settings.h"

namespace tun2socks {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
const auto kToken = asio::as_tuple(asio::use_awaitable);

asio::awaitable<std::optional<proxy::Upstream>> route(proxy::Router& router, std::string host,
                                                      std::string port, core::ConnPtr local,
                                                      proxy::RouteReason* why, std::string* rule,
                                                      bool killSwitch) {
  proxy::RouteOptions opt;
  opt.why = why;
  opt.rule = rule;
  opt.killSwitch = killSwitch;
  co_return co_await router.GetConnByHost(std::move(host), std::move(port), nullptr,
                                          std::move(local), std::move(opt));
}

asio::awaitable<std::optional<NameRecord>> resolve(std::string host) {
  auto rec = co_await resolver::Default().GetIpByHost(std::move(host));
  if (!rec) co_return std::nullopt;
  auto set = rec->Get();
  if (!set || set->Ips.empty()) co_return std::nullopt;
  NameRecord out;
  for (const auto& h : set->Ips) out.ips.push_back(h.ip);
  out.Min = set->Min;
  out.Max = set->Max;
  co_return out;
}

}  // namespace

BridgeDeps BridgeDeps::For(proxy::Router& router) {
  BridgeDeps d;
  d.GetConnByHost = [r = &router](std::string host, std::string port, core::ConnPtr local,
                                  proxy::RouteReason* why, std::string* rule, bool killSwitch) {
    return route(*r, std::move(host), std::move(port), std::move(local), why, rule, killSwitch);
  };
  d.GetUdpProxyConn = [r = &router](std::string target, core::ConnPtr local, bool killSwitch) {
    return r->GetUdpProxyConn(std::move(target), std::move(local), killSwitch);
  };
  d.GetPrsVal = rules::GetPrsVal;
  d.GetIpByHost = resolve;
  d.LocalIpv4 = dialer::LocalIpv4;
  d.LocalIpv6 = dialer::LocalIpv6;
  d.HasCurrentServer = [r = &router] { return r->Deps().hasServer(); };
  d.ServerName = [r = &router] { return r->ServerName(); };
  d.KillSwitch = [] { return util::CurrentSettings()->KillSwitch; };
  d.TunnelDown = [r = &router] { return r->Deps().tunnelDown && r->Deps().tunnelDown(); };
  return d;
}

BridgeDeps BridgeDeps::Default() { return For(proxy::DefaultRouter()); }

Bridge::Bridge(BridgeDeps deps, BridgeTimes times)
    : deps_(std::move(deps)),
      times_(times),
      table_(deps_.table != nullptr ? *deps_.table : fakeTable()) {}

void Bridge::Install() {
  TcpHandler onTcp = [this](core::ConnPtr local) { return handleTCP(std::move(local)); };
  UdpHandler onUdp = [this](core::ConnPtr local) { return handleUDP(std::move(local)); };
  SetHandlers(std::move(onTcp), std::move(onUdp));
}

void UseOwnLookups(bool on, std::string resolvConf) {
  if (!on) {
    dialer::SetNameLookup({});
    return;
  }
  dialer::SetNameLookup([resolvConf](core::ContextPtr ctx,
                                     std::string host) -> asio::awaitable<dialer::LookupResult> {
    std::string key = proxy::LowerAscii(host);
    if (auto hosts = resolver::Default().HostsMap()) {
      if (auto it = hosts->find(key); it != hosts->end() && it->second) {
        std::vector<asio::ip::address> ips;
        for (const auto& h : it->second->Get()->Ips) ips.push_back(h.ip);
        co_return dialer::LookupResult{{}, std::move(ips)};
      }
    }
    // Read per lookup, as the system resolver would see an edit.
    std::string text;
    util::ReadFile(resolvConf, text);
    auto servers = dnsq::ParseNameservers(text);
    // As the system resolver: none named means the local one.
    if (servers.empty()) servers.push_back("127.0.0.1:53");
    co_return co_await dnsq::LookupByUdp(std::move(ctx), std::move(servers), std::move(key));
  });
}

bool Bridge::killSwitchOn() const { return deps_.KillSwitch && deps_.KillSwitch(); }

bool Bridge::tunnelBlocked() const {
  return (deps_.HasCurrentServer && !deps_.HasCurrentServer()) ||
         (deps_.TunnelDown && deps_.TunnelDown());
}

// The client's own sockets leave through the physical interface only when
// bound to the local source address of their family: an unbound one is routed
// into the TUN device and comes back here, again and again.
std::optional<asio::ip::address> Bridge::sourceFor(const asio::ip::address& dst) const {
  auto v = dst.is_v6() && !dst.to_v6().is_v4_mapped() ? deps_.LocalIpv6() : deps_.LocalIpv4();
  if (v && v->is_unspecified()) return std::nullopt;
  return v;
}

asio::awaitable<void> Bridge::handleTCP(core::ConnPtr local) {
  core::Endpoint dst = local->LocalAddr();
  std::string host;
  // Held while the connection lives, so that a new name does not take its
  // address while another is free.
  FakeHold hold;
  if (isFakeIp(dst.ip)) {
    auto use = table_.useDmByIp(dst.ip);
    if (!use) co_return;
    host = std::move(use->name);
    hold = std::move(use->hold);
  } else {
    // A real address of a family the machine has no source for cannot be
    // carried directly, and the client's own socket would come back here.
    if (!sourceFor(dst.ip)) {
      local->Reset();
      co_return;
    }
    host = dialer::IpText(dst.ip);
  }
  // Every route may open an IPv4 socket of the client (a direct connection,
  // an edge or server connection for the tunnel), and the device captures
  // IPv4.
  if (!sourceFor(asio::ip::address_v4())) co_return;
  std::string port = std::to_string(dst.port);
  auto& conns = deps_.conns ? *deps_.conns : proxy::Conns();
  auto reg = conns.Open({proxy::ConnSource::tun, local->RemoteAddr().String(), host, port}, local);
  const bool killSwitch = killSwitchOn();
  auto up = co_await deps_.GetConnByHost(host, port, reg.Counted(local), reg.Reason(), reg.Rule(),
                                         killSwitch);
  reg.Routed(up, deps_.ServerName ? deps_.ServerName() : std::string());
  if (!up || !up->conn) co_return;
  co_await proxy::Relay(local, std::move(*up), reg.Times(times_.relay));
}

// A tunnel stream, or null when none opened within times_.tunnelOpen. A
// stream that opens later is closed.
asio::awaitable<core::ConnPtr> Bridge::tunnelFor(std::string target, core::ConnPtr local,
                                                 bool killSwitch) {
  auto ex = co_await asio::this_coro::executor;
  struct Wait {
    explicit Wait(const asio::any_io_executor& ex) : ch(ex, 1) {}
    std::mutex mu;
    bool gaveUp = false;
    core::Channel<core::ConnPtr> ch;
  };
  auto wait = std::make_shared<Wait>(ex);
  auto open = [](BridgeDeps deps, std::shared_ptr<Wait> w, std::string target, core::ConnPtr local,
                 bool killSwitch) -> asio::awaitable<void> {
    core::ConnPtr c =
        co_await deps.GetUdpProxyConn(std::move(target), std::move(local), killSwitch);
    std::lock_guard lock(w->mu);
    if (w->gaveUp || !w->ch.try_send(boost::system::error_code{}, c)) {
      if (c) c->Close();
    }
  };
  core::Spawn(ex, open(deps_, wait, std::move(target), std::move(local), killSwitch));
  asio::steady_timer timer(ex, times_.tunnelOpen);
  auto got = co_await (wait->ch.async_receive(kToken) || timer.async_wait(kToken));
  if (got.index() == 0) co_return std::get<1>(std::get<0>(got));
  std::lock_guard lock(wait->mu);
  wait->gaveUp = true;
  core::ConnPtr late;
  wait->ch.try_receive(
      [&late](boost::system::error_code, core::ConnPtr c) { late = std::move(c); });
  co_return late;
}

// Datagrams of a flow whose name does not resolve, all through the tunnel.
asio::awaitable<void> Bridge::relayToTunnel(core::ConnPtr local, std::string target,
                                            bool killSwitch) {
  core::ConnPtr up = co_await tunnelFor(target, local, killSwitch);
  if (!up) {
    local->Close();
    co_return;
  }
  {
    auto buf = util::PacketPool().Borrow();
    for (;;) {
      local->SetReadDeadline(core::SteadyClock::now() + times_.udpIdle);
      auto r = co_await local->Read(asio::buffer(buf.data(), buf.size()));
      if (r.ec) break;
      auto w = co_await up->Write(asio::buffer(buf.data(), r.n));
      if (w.ec) break;
    }
  }
  up->Close();
  local->Close();
}

// Answers one DNS message when it is a question the bridge answers; false
// when it is not one, and the caller forwards it. A reply that cannot be built
// or sent closes the flow.
asio::awaitable<bool> Bridge::answerDns(core::Conn& local, std::span<const std::uint8_t> msg) {
  auto req = parseDnsReq(msg);
  if (!req) co_return false;
  // The rules, the resolver and the table see the name in lower case; the
  // reply keeps the asker's letters.
  std::string key = proxy::LowerAscii(req->name);
  std::vector<std::uint8_t> reply;
  if (deps_.HasCurrentServer && !deps_.HasCurrentServer() && !killSwitchOn()) {
    // No server yet (and no kill switch, under which the rules decide): every stream goes direct,
    // by name through the system's resolver, whose own questions arrive here too. A fake address
    // would send them back to us and from there nowhere, so names get their real addresses, and
    // what our resolver does not know goes on to the server the asker chose.
    auto rec = co_await deps_.GetIpByHost(key);
    if (!rec || rec->ips.empty()) co_return false;
    reply = BuildDnsReply(*req, answerFor(rules::kDirect, &*rec, table_, key, req->qtype));
  } else {
    char rule = deps_.GetPrsVal(key);
    std::optional<NameRecord> rec;
    if (NeedsRecord(rule)) rec = co_await deps_.GetIpByHost(key);
    reply = BuildDnsReply(*req, answerFor(rule, rec ? &*rec : nullptr, table_, key, req->qtype));
  }
  if (reply.empty()) {
    local.Close();
    co_return true;
  }
  auto w = co_await local.Write(asio::buffer(reply));
  if (w.ec) local.Close();
  co_return true;
}

asio::awaitable<void> Bridge::handleUDP(core::ConnPtr local) {
  auto ex = co_await asio::this_coro::executor;
  core::Endpoint dst = local->LocalAddr();
  std::string host;
  FakeHold hold;  // as in handleTCP, for the flow's life
  if (isFakeIp(dst.ip)) {
    auto use = table_.useDmByIp(dst.ip);
    if (!use) {
      local->Close();
      co_return;
    }
    host = std::move(use->name);
    hold = std::move(use->hold);
  } else {
    host = dialer::IpText(dst.ip);
  }
  std::string port = std::to_string(dst.port);
  // Taken once per flow: a flow keeps the route it started with.
  const bool killSwitch = killSwitchOn();
  const bool blocked = killSwitch && tunnelBlocked();
  auto refuse = [&local](const std::string& target) {
    util::WriteStrLog("kill switch: refused udp ", target);
    local->Close();
  };
  // A name the rules send through the tunnel is not even looked up then:
  // the question would tell the network the name.
  if (blocked && dst.port != deps_.dnsPort && deps_.GetPrsVal(host) == rules::kProxy) {
    refuse(core::JoinHostPort(host, port));
    co_return;
  }
  std::optional<NameRecord> rec = co_await deps_.GetIpByHost(host);
  if (!rec || rec->ips.empty()) {
    if (blocked) {
      refuse(core::JoinHostPort(host, port));
      co_return;
    }
    co_await relayToTunnel(local, core::JoinHostPort(host, port), killSwitch);
    co_return;
  }

  core::ConnPtr up;
  bool tunnel = false;
  if (dst.port != deps_.dnsPort) {
    char rule = deps_.GetPrsVal(host);
    if (rule == rules::kReject) {
      local->Close();
      co_return;
    }
    if (rule == rules::kProxy) {
      up = co_await tunnelFor(core::JoinHostPort(host, port), local, killSwitch);
      tunnel = up != nullptr;
      // Without the switch a proxied flow with no tunnel goes direct.
      if (!up && killSwitch) {
        refuse(core::JoinHostPort(host, port));
        co_return;
      }
    }
  }
  std::shared_ptr<core::Signal> copied;
  if (!up) {
    // Bound by the family of the address dialled, which for a fake
    // destination is not the destination's.
    asio::ip::address to = core::Unmapped(rec->ips.front());
    auto source = sourceFor(to);
    if (!source) {
      local->Close();
      co_return;
    }
    auto [ec, conn] = DirectUdpConn::Dial(ex, {to, dst.port}, source);
    if (ec) {
      local->Close();
      co_return;
    }
    up = conn;
    copied = std::make_shared<core::Signal>(ex, 1);
    auto copyTask = [](core::ConnPtr up, core::ConnPtr local,
                       std::chrono::steady_clock::duration idle,
                       std::shared_ptr<core::Signal> done) -> asio::awaitable<void> {
      co_await _copy(std::move(up), std::move(local), idle);
      done->try_send(boost::system::error_code{});
    };
    core::Spawn(ex, copyTask(up, local, times_.udpIdle, copied));
  }

  auto* forwarding = dynamic_cast<DatagramForwarding*>(local.get());
  auto sink = std::dynamic_pointer_cast<DatagramSink>(up);
  if (forwarding && sink && dst.port != deps_.dnsPort) {
    // Each datagram goes from the device's reader straight to the socket: no
    // task woken, no copy, per datagram. Idle and errors end it as below.
    co_await forwarding->ForwardTo(std::move(sink), times_.udpIdle);
  } else {
    auto buf = util::PacketPool().Borrow();
    for (;;) {
      local->SetReadDeadline(core::SteadyClock::now() + times_.udpIdle);
      auto r = co_await local->Read(asio::buffer(buf.data(), buf.size()));
      if (r.ec) break;
      if (dst.port == deps_.dnsPort) {
        std::span<const std::uint8_t> msg(reinterpret_cast<const std::uint8_t*>(buf.data()), r.n);
        if (co_await answerDns(*local, msg)) continue;
      }
      auto w = co_await up->Write(asio::buffer(buf.data(), r.n));
      if (w.ec) break;
    }
  }
  if (copied) {
    co_await copied->async_receive(kToken);
  } else if (tunnel) {
    co_await core::SleepFor(times_.tunnelLinger);
  }
  up->Close();
  local->Close();
}

asio::awaitable<void> _copy(core::ConnPtr upstream, core::ConnPtr local,
                            std::chrono::steady_clock::duration idle) {
  auto buf = util::PacketPool().Borrow();
  for (;;) {
    upstream->SetReadDeadline(core::SteadyClock::now() + idle);
    auto r = co_await upstream->Read(asio::buffer(buf.data(), buf.size()));
    if (r.ec) break;
    auto w = co_await local->Write(asio::buffer(buf.data(), r.n));
    if (w.ec) break;
  }
}

}  // namespace tun2socks
