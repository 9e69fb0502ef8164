#include "proxy/route.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/address.h"
#include "core/channel.h"
#include "core/error.h"
#include "edge/cloudflare.h"
#include "proxy/request.h"
#include "proxy/tunnel_link.h"
#include "rules/rules.h"
#include "util/bytes_pool.h"
#include "util/log.h"
#include "util/settings.h"

namespace proxy {
namespace {

const auto kToken = asio::as_tuple(asio::use_awaitable);

bool endsWithServiceDomain(std::string_view host, std::string_view domain) {
  if (domain.empty() || host.size() <= domain.size() + 1) return false;
  return host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

ConnPtr direct(core::ConnPtr c) {
  return c ? std::make_shared<Conn>(std::move(c), false) : nullptr;
}

// A connection that ended up on this machine's loopback although the client
// may not reach it (a name that resolves to 127.0.0.1, say) is dropped.
bool landedLocally(const core::ConnPtr& c) {
  auto ip = core::Unmapped(c->RemoteAddr().ip);
  return ip.is_loopback() || ip.is_unspecified();
}

std::error_code localRefused() { return std::make_error_code(std::errc::permission_denied); }

}  // namespace

bool IsLocalDestination(const asio::ip::address& ip) {
  auto a = core::Unmapped(ip);
  return a.is_loopback() || a.is_unspecified();
}

RouteDeps RouteDeps::Default() {
  RouteDeps d;
  d.serviceDomain = [] { return util::CurrentSettings()->ServiceDomain; };
  d.hasServer = [] { return HasCurrentServer(); };
  d.prsVal = [](std::string_view host) { return rules::GetPrsVal(host); };
  d.proxyMode = [] { return rules::ProxyMode(); };
  d.ipByHost = [](std::string host) { return resolver::Default().GetIpByHost(std::move(host)); };
  d.dialByIp = [](core::ContextPtr ctx, asio::ip::address ip, std::string port,
                  Duration t) -> asio::awaitable<dialer::DialResult> {
    co_return co_await dialer::DialTcpByIp(std::move(ctx), ip, port, t);
  };
  d.dialByAddr = [](core::ContextPtr ctx, std::string target,
                    Duration t) -> asio::awaitable<dialer::DialResult> {
    co_return co_await dialer::DialTcpByAddr(std::move(ctx), target, t);
  };
  d.cdnConn = [](std::string port, int n) { return cloudflare::GetCdnConn(std::move(port), n); };
  d.tunnelConn = [](std::string target, int kind, core::ConnPtr client) {
    return OpenTunnelStream(std::move(target), kind, std::move(client));
  };
  d.learn = [](std::string entry) -> asio::awaitable<void> {
    co_await rules::learnQueue().async_send(boost::system::error_code{}, std::move(entry), kToken);
  };
  return d;
}

Router::Router(RouteDeps deps, RouteTimes times) : deps_(std::move(deps)), times_(times) {}

asio::awaitable<ConnPtr> Router::tunnel(std::string target, core::ConnPtr client) {
  auto c = co_await deps_.tunnelConn(std::move(target), 0, std::move(client));
  if (!c) co_return nullptr;
  co_return std::make_shared<Conn>(std::move(c), true);
}

asio::awaitable<ConnPtr> Router::GetConnByHost(std::string host, std::string port,
                                               resolver::HostIpsPtr record, core::ConnPtr client,
                                               RouteOptions opt) {
  host = LowerAscii(host);
  if (endsWithServiceDomain(host, deps_.serviceDomain())) {
    auto [ec, c] = co_await deps_.cdnConn(port, 100);
    if (ec) co_return nullptr;
    co_return direct(std::move(c));
  }

  std::string target = core::JoinHostPort(host, port);
  if (!opt.allowLocal) {
    if (auto ip = core::ParseIp(host); ip && IsLocalDestination(*ip)) co_return nullptr;
  }

  if (!deps_.hasServer()) {
    auto [ec, c] =
        co_await deps_.dialByAddr(core::Context::Background(), target, times_.systemDial);
    if (ec || !c) co_return nullptr;
    if (!opt.allowLocal && landedLocally(c)) {
      c->Close();
      co_return nullptr;
    }
    co_return direct(std::move(c));
  }

  switch (deps_.prsVal(host)) {
    case rules::kReject: co_return nullptr;
    case rules::kDirect:
      co_return co_await getDirectConn(core::Context::Background(), host, record, port, opt);
    case rules::kProxy: co_return co_await tunnel(target, client);
    default: break;
  }

  if (!record) record = co_await deps_.ipByHost(host);
  if (!record) co_return co_await tunnel(target, client);
  auto set = record->Get();
  if (set->Ips.empty()) co_return co_await tunnel(target, client);

  if (set->Min >= 9 || (set->Max >= 9 && set->Min != 0)) {
    co_return co_await getDirectConn(core::Context::Background(), host, record, port, opt);
  }

  if (deps_.proxyMode() == 3 && set->Max == 0) {
    co_await deps_.learn(std::string(1, rules::kProxy) + host);
    co_return co_await tunnel(target, client);
  }

  co_return co_await directAttempt(host, port, target, record, client, opt);
}

asio::awaitable<ConnPtr> Router::directAttempt(const std::string& host, const std::string& port,
                                               const std::string& target,
                                               const resolver::HostIpsPtr& record,
                                               const core::ConnPtr& client, RouteOptions opt) {
  auto set = record->Get();
  std::shared_ptr<core::TcpConn> probed;
  for (const auto& a : set->Ips) {
    if (!opt.allowLocal && IsLocalDestination(a.ip)) continue;
    auto [ec, c] =
        co_await deps_.dialByIp(core::Context::Background(), a.ip, port, times_.tryDirect);
    if (!ec && c && !opt.allowLocal && landedLocally(c)) {
      c->Close();
      ec = localRefused();
    }
    if (ec || !c) {
      util::WriteStrLog(host, " try direct:", ec.message(), std::to_string(a.C));
      continue;
    }
    if (a.C != 0) co_return direct(std::move(c));
    probed = std::move(c);
    break;
  }

  // What the client has already sent, at most one buffer; the rest stays in
  // the client connection for the relay.
  util::bytesPool::Lease early(util::RelayPool());
  std::size_t earlyLen = 0;

  if (probed) {
    client->SetReadDeadline(core::SteadyClock::now() + times_.clientPeek);
    while (earlyLen < early.size()) {
      auto r =
          co_await client->Read(asio::buffer(early.data() + earlyLen, early.size() - earlyLen));
      earlyLen += r.n;
      if (r.ec) break;
    }
    client->SetReadDeadline(core::kNoDeadline);
    if (earlyLen > 0) co_await probed->Write(asio::buffer(early.data(), earlyLen));

    // The far end has a second from the client's first bytes to answer. A
    // client slower than the peek still reaches it: what it sends while the
    // probe waits is passed on (and kept, as far as the buffer holds, for the
    // tunnel), and its first bytes start the second again. Without this a
    // server that waits for its client would be taken for a blocked one and
    // written into the rules.
    probed->SetReadDeadline(core::SteadyClock::now() + times_.firstBytes);
    auto ex = co_await asio::this_coro::executor;
    auto fed = std::make_shared<core::Signal>(ex, 1);
    auto feed = [&]() -> asio::awaitable<void> {
      while (earlyLen < early.size()) {
        auto got =
            co_await client->Read(asio::buffer(early.data() + earlyLen, early.size() - earlyLen));
        if (got.n == 0) break;
        probed->SetWriteDeadline(core::SteadyClock::now() + times_.firstBytes);
        auto w = co_await probed->Write(asio::buffer(early.data() + earlyLen, got.n));
        probed->SetWriteDeadline(core::kNoDeadline);
        // The client's first bytes: the far end's second starts now.
        if (earlyLen == 0) probed->SetReadDeadline(core::SteadyClock::now() + times_.firstBytes);
        earlyLen += got.n;
        if (got.ec || w.ec) break;
      }
    };
    asio::co_spawn(ex, feed(), [fed](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      fed->try_send(boost::system::error_code{});
    });
    std::uint8_t first[2];
    auto r = co_await probed->Read(asio::buffer(first, sizeof first));
    // Ends the feeding read; the client's later bytes stay for the relay.
    client->SetReadDeadline(core::SteadyClock::now() - std::chrono::seconds(1));
    co_await fed->async_receive(kToken);
    client->SetReadDeadline(core::kNoDeadline);
    probed->SetReadDeadline(core::kNoDeadline);
    if (r.n > 0) {
      co_await client->Write(asio::buffer(first, r.n));
      co_return direct(std::move(probed));
    }
    if (r.ec) util::WriteStrLog(host, " read first:", r.ec.message());
    probed->Close();
  }

  auto stream = co_await tunnel(target, client);
  if (!stream) co_return nullptr;
  if (set->Min == 0) co_await deps_.learn(std::string(1, rules::kProxy) + host);
  if (earlyLen > 0) co_await stream->Write(asio::buffer(early.data(), earlyLen));
  co_return stream;
}

asio::awaitable<ConnPtr> Router::getDirectConn(core::ContextPtr ctx, std::string host,
                                               resolver::HostIpsPtr record, std::string port,
                                               RouteOptions opt) {
  if (!record) record = co_await deps_.ipByHost(host);
  if (!record) co_return nullptr;
  auto set = record->Get();
  auto unreachable = [](const std::error_code& ec) { return ec == std::errc::network_unreachable; };
  auto dial = [&](const resolver::hostIp& a,
                  RouteTimes::Duration t) -> asio::awaitable<dialer::DialResult> {
    auto r = co_await deps_.dialByIp(ctx, a.ip, port, t);
    if (!r.first && r.second && !opt.allowLocal && landedLocally(r.second)) {
      r.second->Close();
      r = {localRefused(), nullptr};
    }
    co_return r;
  };

  std::vector<const resolver::hostIp*> timedOut;
  for (const auto& a : set->Ips) {
    if (!opt.allowLocal && IsLocalDestination(a.ip)) continue;
    auto [ec, c] = co_await dial(a, times_.directFirst);
    if (!ec && c) co_return direct(std::move(c));
    if (ctx->Err()) co_return nullptr;
    if (core::IsTimeout(ec)) {
      timedOut.push_back(&a);
    } else if (!unreachable(ec)) {
      util::WriteStrLog("1cc:", std::to_string(a.C), " getDirectConn:", host, " ", ec.message());
    }
  }
  for (const auto* a : timedOut) {
    auto [ec, c] = co_await dial(*a, times_.directSecond);
    if (!ec && c) co_return direct(std::move(c));
    if (ctx->Err()) co_return nullptr;
    if (!core::IsTimeout(ec) && !unreachable(ec)) {
      util::WriteStrLog("2cc:", std::to_string(a->C), " getDirectConn:", host, " ", ec.message());
      auto [ec2, c2] = co_await dial(*a, times_.directRetry);
      if (!ec2 && c2) co_return direct(std::move(c2));
    }
  }
  co_return nullptr;
}

asio::awaitable<ConnPtr> Router::GetUdpProxyConn(std::string target, core::ConnPtr client) {
  if (!deps_.hasServer()) co_return nullptr;
  auto c = co_await deps_.tunnelConn(std::move(target), 1, std::move(client));
  if (!c) co_return nullptr;
  co_return std::make_shared<Conn>(std::move(c), true);
}

Router& DefaultRouter() {
  static auto* r = new Router();
  return *r;
}

asio::awaitable<ConnPtr> GetConnByHost(std::string host, std::string port,
                                       resolver::HostIpsPtr record, core::ConnPtr client,
                                       RouteOptions opt) {
  return DefaultRouter().GetConnByHost(std::move(host), std::move(port), std::move(record),
                                       std::move(client), opt);
}

asio::awaitable<ConnPtr> GetUdpProxyConn(std::string target, core::ConnPtr client) {
  return DefaultRouter().GetUdpProxyConn(std::move(target), std::move(client));
}

}  // namespace proxy
