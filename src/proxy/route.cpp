/*
 * Picks the upstream for each TCP stream and opens the UDP tunnel streams. Router::GetConnByHost
 * tries a fixed order: names under the service domain go to an edge, then literals naming this
 * machine are refused for remote clients, then a no-server path dials through the system resolver,
 * then the name's rule byte, then the resolver record's address classes. The last step is a direct
 * attempt that probes for the far end's first bytes and falls back to the tunnel. Each outside
 * effect goes through a RouteDeps function, and RouteDeps::For wires these to the real modules.
 * Each step records its reason through tell, and the last reason told is the one the caller sees.
 */
#include "proxy/route.h"

#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "core/address.h"
#include "core/channel.h"
#include "core/error.h"
#include "edge/cloudflare.h"
#include "platform/net.h"
#include "proxy/request.h"
#include "rules/china.h"
#include "rules/rules.h"
#include "tunnel/tunnel.h"
#include "util/bytes_pool.h"
#include "util/log.h"
#include "util/settings.h"

namespace proxy {
namespace {

// Awaited operations given this token return an (error, result) tuple instead of throwing; used
// for the learn queue and the feed signal.
const auto kToken = asio::as_tuple(asio::use_awaitable);

// True only for a strict subdomain. With domain "svc.net" (7 bytes), "a.svc.net" (9 > 8) ends with
// it after a '.', so it matches. "svc.net" itself fails the length test, and "xsvc.net" has 'x'
// before the suffix. An empty domain matches nothing.
bool endsWithServiceDomain(std::string_view host, std::string_view domain) {
  if (domain.empty() || host.size() <= domain.size() + 1) return false;
  return host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

// A null connection becomes nullopt, so a dial that reported no error but gave no connection still
// counts as a failure.
std::optional<Upstream> direct(core::ConnPtr c) {
  if (!c) return std::nullopt;
  return Upstream{std::move(c), false};
}

// Later calls overwrite earlier ones: tunnel() replaces a rule's reason with killSwitch when it
// refuses.
void tell(const RouteOptions& opt, RouteReason r) {
  if (opt.why) *opt.why = r;
}

// A client that may not reach this machine: refuses `ip` when it is local.
bool refusedLocal(const asio::ip::address& ip, const RouteOptions& opt) {
  return !opt.allowLocal && IsLocalDestination(ip, opt.own);
}

// Every address of the record is one the client may not reach: logged.
bool onlyLocal(const resolver::HostIpsPtr& record, const std::string& host, const std::string& port,
               const RouteOptions& opt) {
  // Refuses only when every address is local. An empty set or a missing record falls through to
  // the caller. A single remote address is enough to go on, and the dial loops then skip the local
  // ones through refusedLocal.
  if (opt.allowLocal || !record) return false;
  auto set = record->Get();
  if (set->Ips.empty()) return false;
  for (const auto& a : set->Ips) {
    if (!IsLocalDestination(a.ip, opt.own)) return false;
  }
  util::WriteStrLog("proxy refused:", opt.peer, " -> ", core::JoinHostPort(host, port),
                    " resolves to this machine");
  tell(opt, RouteReason::localRefused);
  return true;
}

// Not a lambda of RouteDeps: a coroutine must not refer to a closure that a
// copy of the deps may outlive. With `failFast` nothing is waited for while
// the tunnel is unreachable, and the request gives up as soon as an opening
// of its own failed with no session up.
asio::awaitable<core::ConnPtr> openTunnelStream(tunnel::Tunnel& tunnel, std::string target,
                                                int kind, core::ConnPtr client, bool failFast) {
  // failFast is the caller's kill switch: Router::tunnel and GetUdpProxyConn pass it through
  // unchanged.
  const auto wait = failFast ? tunnel::OpenWait::failFast : tunnel::OpenWait::patient;
  // Refusals are logged by the tunnel; route selection only needs to know.
  auto [ec, stream] =
      co_await tunnel.getProxyConnWs3(std::move(target), kind == 1, std::move(client), wait);
  // The error itself is dropped; callers only tell an opened stream from null.
  if (ec) co_return nullptr;
  co_return stream;
}

}  // namespace

std::vector<asio::ip::address> MachineAddresses() {
  // The error is not checked; the result is whatever InterfaceAddresses returned.
  std::error_code ec;
  std::vector<asio::ip::address> out;
  for (const auto& a : platform::InterfaceAddresses(ec)) out.push_back(a.address);
  return out;
}

// Every tunnel-bound lambda holds a reference or pointer to `tunnel`, so it must outlive the deps
// and every copy of them. Settings and rules are read at each call, not when wired, so changes
// reach the next stream.
RouteDeps RouteDeps::For(tunnel::Tunnel& tunnel) {
  RouteDeps d;
  d.serviceDomain = [] { return util::CurrentSettings()->ServiceDomain; };
  d.hasServer = [&tunnel] { return tunnel.Current() != nullptr; };
  d.serverName = [&tunnel] {
    auto s = tunnel.Current();
    return s ? s->Name : std::string();
  };
  d.prsVal = [](std::string_view host) { return rules::GetPrsVal(host); };
  d.ruleName = [](std::string_view host) { return rules::RuleName(host); };
  d.proxyMode = [] { return rules::CurrentProxyMode(); };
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
  // Copies only the pointer into the coroutine's arguments, so the coroutine frame never refers to
  // this closure.
  d.tunnelConn = [t = &tunnel](std::string target, int kind, core::ConnPtr client, bool failFast) {
    return openTunnelStream(*t, std::move(target), kind, std::move(client), failFast);
  };
  d.tunnelDown = [t = &tunnel] { return t->Unreachable(); };
  // The send's error is dropped with the tuple token; the route suspends until the entry is
  // queued.
  d.learn = [](std::string entry) -> asio::awaitable<void> {
    co_await rules::learnQueue().async_send(boost::system::error_code{}, std::move(entry), kToken);
  };
  d.lookupHost = [](core::ContextPtr ctx, std::string host,
                    Duration t) -> asio::awaitable<dialer::LookupResult> {
    // The relative timeout becomes an absolute deadline taken now.
    co_return co_await dialer::LookupHost(std::move(ctx), std::move(host),
                                          core::SteadyClock::now() + t);
  };
  d.ownAddresses = [] { return MachineAddresses(); };
  return d;
}

RouteDeps RouteDeps::Default() { return For(tunnel::Default()); }

Router::Router(RouteDeps deps, RouteTimes times) : deps_(std::move(deps)), times_(times) {}

bool Router::tunnelBlocked() const {
  // A null tunnelDown counts as never down, so only a missing server blocks.
  return !deps_.hasServer() || (deps_.tunnelDown && deps_.tunnelDown());
}

asio::awaitable<std::optional<Upstream>> Router::tunnel(std::string target, core::ConnPtr client,
                                                        const RouteOptions& opt) {
  // Checked twice: first to refuse without opening at all, then after a failed open, because that
  // very open may be what found the tunnel unreachable. Without the kill switch a failure returns
  // nullopt and keeps the route's reason.
  if (opt.killSwitch && tunnelBlocked()) {
    util::WriteStrLog("kill switch: refused ", target, deps_.hasServer() ? "" : " (no server)");
    tell(opt, RouteReason::killSwitch);
    co_return std::nullopt;
  }
  auto c = co_await deps_.tunnelConn(target, 0, std::move(client), opt.killSwitch);
  if (!c) {
    // Found unreachable by this very request.
    if (opt.killSwitch && tunnelBlocked()) {
      util::WriteStrLog("kill switch: refused ", target);
      tell(opt, RouteReason::killSwitch);
    }
    co_return std::nullopt;
  }
  co_return Upstream{std::move(c), true};
}

asio::awaitable<std::optional<Upstream>> Router::GetConnByHost(std::string host, std::string port,
                                                               resolver::HostIpsPtr record,
                                                               core::ConnPtr client,
                                                               RouteOptions opt) {
  // Lowered first so the suffix test, the rule lookups and the learned entries all see one
  // spelling; the service domain itself is compared as given.
  host = LowerAscii(host);
  if (endsWithServiceDomain(host, deps_.serviceDomain())) {
    tell(opt, RouteReason::serviceDomain);
    // Edge connections are 100 attempts deep and come back as non-tunnel upstreams. This branch
    // runs before the local check, so such names are never refused as local.
    auto [ec, c] = co_await deps_.cdnConn(port, 100);
    if (ec) co_return std::nullopt;
    co_return direct(std::move(c));
  }

  std::string target = core::JoinHostPort(host, port);
  // Only address literals are refused here. `opt` is a copy, so `own` is fetched once per stream
  // and the helpers below reuse it. Names are checked later by onlyLocal, refusedLocal or
  // systemDialChecked.
  if (!opt.allowLocal) {
    if (opt.own.empty()) opt.own = deps_.ownAddresses();
    if (auto ip = core::ParseIp(host); ip && IsLocalDestination(*ip, opt.own)) {
      util::WriteStrLog("proxy refused:", opt.peer, " -> ", target, " is this machine");
      tell(opt, RouteReason::localRefused);
      co_return std::nullopt;
    }
  }

  // With the kill switch the rules decide, and tunnel() refuses.
  if (!deps_.hasServer() && !opt.killSwitch) {
    // No rules and no learning on this path. Remote clients get their resolved addresses filtered.
    // Local clients dial "host:port" through the system resolver with systemDial (60 s by
    // default).
    tell(opt, RouteReason::noServer);
    if (!opt.allowLocal) co_return co_await systemDialChecked(host, port, opt);
    auto [ec, c] =
        co_await deps_.dialByAddr(core::Context::Background(), target, times_.systemDial);
    if (ec || !c) co_return std::nullopt;
    co_return direct(std::move(c));
  }

  // A rule byte of 0 means no rule, and the switch falls through to the address classes. ruleName
  // is asked only when a rule exists and the caller wants it.
  char rule = deps_.prsVal(host);
  if (rule && opt.rule && deps_.ruleName) *opt.rule = deps_.ruleName(host);
  switch (rule) {
    case rules::kReject: tell(opt, RouteReason::ruleReject); co_return std::nullopt;
    case rules::kDirect:
      tell(opt, RouteReason::ruleDirect);
      co_return co_await getDirectConn(core::Context::Background(), host, record, port, opt);
    case rules::kProxy:
      tell(opt, deps_.proxyMode() == rules::ProxyMode::Global ? RouteReason::globalMode
                                                              : RouteReason::ruleProxy);
      co_return co_await tunnel(target, client, opt);
    default: break;
  }

  // Resolved only after the rules, so a name a rule settles is never looked up here. A name with
  // no usable record is tunnelled, and so refused under a blocked kill switch.
  if (!record) record = co_await deps_.ipByHost(host);
  auto set = record ? record->Get() : nullptr;
  if (!set || set->Ips.empty()) {
    tell(opt, RouteReason::noAddress);
    co_return co_await tunnel(target, client, opt);
  }
  if (onlyLocal(record, host, port, opt)) co_return std::nullopt;

  // Domestic (or local) addresses only, or domestic ones among which none is
  // foreign, go direct.
  if (set->Min >= rules::kClassDomesticDefault ||
      (set->Max >= rules::kClassDomesticDefault && set->Min != rules::kClassForeign)) {
    tell(opt, RouteReason::domestic);
    co_return co_await getDirectConn(core::Context::Background(), host, record, port, opt);
  }

  if (deps_.proxyMode() == rules::ProxyMode::Ip && set->Max == rules::kClassForeign) {
    tell(opt, RouteReason::ipMode);
    // The proxy rule is queued before the tunnel is tried, so it is learned even if the tunnel
    // then fails.
    co_await deps_.learn(std::string(1, rules::kProxy) + host);
    co_return co_await tunnel(target, client, opt);
  }

  co_return co_await directAttempt(host, port, target, record, client, opt);
}

asio::awaitable<std::optional<Upstream>> Router::directAttempt(
    const std::string& host, const std::string& port, const std::string& target,
    const resolver::HostIpsPtr& record, const core::ConnPtr& client, const RouteOptions& opt) {
  // GetConnByHost has made sure `record` is non-null with a non-empty set. Addresses are dialled
  // in order, tryDirect each. One with C != 0 is returned at once without a probe. The first
  // connected one with C == 0 becomes the probe and ends the loop; failures are logged and
  // skipped.
  auto set = record->Get();
  std::shared_ptr<core::TcpConn> probed;
  for (const auto& a : set->Ips) {
    if (refusedLocal(a.ip, opt)) continue;
    auto [ec, c] =
        co_await deps_.dialByIp(core::Context::Background(), a.ip, port, times_.tryDirect);
    if (ec || !c) {
      util::WriteStrLog(host, " try direct:", ec.message(), std::to_string(a.C));
      continue;
    }
    if (a.C != 0) {
      tell(opt, RouteReason::directKnown);
      co_return direct(std::move(c));
    }
    probed = std::move(c);
    break;
  }

  // What the client has already sent, at most one buffer; the rest stays in
  // the client connection for the relay.
  util::bytesPool::Lease early(util::RelayPool());
  std::size_t earlyLen = 0;

  if (probed) {
    // The short clientPeek deadline (2 ms by default) takes only what is already buffered. The
    // loop ends when the buffer is full or on any error, the deadline included, and bytes read
    // before the error still count.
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
    // feed refers to this frame's locals by reference. The await on `fed` below keeps the frame
    // alive until feed has finished.
    auto ex = co_await asio::this_coro::executor;
    auto fed = std::make_shared<core::Signal>(ex, 1);
    auto feed = [&]() -> asio::awaitable<void> {
      while (earlyLen < early.size()) {
        auto got =
            co_await client->Read(asio::buffer(early.data() + earlyLen, early.size() - earlyLen));
        // Each write gets its own firstBytes deadline, so a far end that stops reading cannot hold
        // the feed. A zero earlyLen means the peek got nothing, so these are the client's first
        // bytes.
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
    // An exception from feed is rethrown out of the handler; otherwise the signal tells the probe
    // that feeding ended.
    asio::co_spawn(ex, feed(), [fed](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      fed->try_send(boost::system::error_code{});
    });
    std::uint8_t first[2];
    // Any one or two bytes from the far end count as an answer.
    auto r = co_await probed->Read(asio::buffer(first, sizeof first));
    // Ends the feeding read; the client's later bytes stay for the relay.
    client->SetReadDeadline(core::SteadyClock::now() - std::chrono::seconds(1));
    co_await fed->async_receive(kToken);
    client->SetReadDeadline(core::kNoDeadline);
    probed->SetReadDeadline(core::kNoDeadline);
    if (r.n > 0) {
      // The early bytes already reached the probe, so only the far end's first bytes are still
      // owed to the client.
      co_await client->Write(asio::buffer(first, r.n));
      tell(opt, RouteReason::directAnswered);
      co_return direct(std::move(probed));
    }
    if (r.ec) util::WriteStrLog(host, " read first:", r.ec.message());
    // Closing the probe before falling back ends its connection.
    probed->Close();
  }

  tell(opt, RouteReason::directFailed);
  auto stream = co_await tunnel(target, client, opt);
  if (!stream) co_return std::nullopt;
  // The rule is learned only after the tunnel opened, and only when the set's Min is 0. The early
  // bytes are then replayed, so the tunnelled far end sees the stream from its start.
  if (set->Min == 0) co_await deps_.learn(std::string(1, rules::kProxy) + host);
  if (earlyLen > 0) co_await stream->conn->Write(asio::buffer(early.data(), earlyLen));
  co_return stream;
}

asio::awaitable<std::optional<Upstream>> Router::getDirectConn(core::ContextPtr ctx,
                                                               std::string host,
                                                               resolver::HostIpsPtr record,
                                                               std::string port, RouteOptions opt) {
  // Also reached straight from the rule path, so it resolves and fills `own` itself; a name that
  // cannot be resolved gives nullopt.
  if (!record) record = co_await deps_.ipByHost(host);
  if (!record) co_return std::nullopt;
  if (!opt.allowLocal && opt.own.empty()) opt.own = deps_.ownAddresses();
  if (onlyLocal(record, host, port, opt)) co_return std::nullopt;
  auto set = record->Get();
  // Network-unreachable errors are neither logged nor retried, so the address is passed over.
  auto unreachable = [](const std::error_code& ec) { return ec == std::errc::network_unreachable; };
  auto dial = [&](const resolver::hostIp& a,
                  RouteTimes::Duration t) -> asio::awaitable<dialer::DialResult> {
    return deps_.dialByIp(ctx, a.ip, port, t);
  };

  // Pointers into set->Ips, which `set` holds for the whole call. Only timeouts earn a second
  // pass.
  std::vector<const resolver::hostIp*> timedOut;
  for (const auto& a : set->Ips) {
    if (refusedLocal(a.ip, opt)) continue;
    auto [ec, c] = co_await dial(a, times_.directFirst);
    if (!ec && c) co_return direct(std::move(c));
    // A cancelled context ends the whole search at once.
    if (ctx->Err()) co_return std::nullopt;
    if (core::IsTimeout(ec)) {
      timedOut.push_back(&a);
    } else if (!unreachable(ec)) {
      util::WriteStrLog("1cc:", std::to_string(a.C), " getDirectConn:", host, " ", ec.message());
    }
  }
  // With default times an address that times out in both passes costs 5 + 20 s. An error that is
  // neither a timeout nor unreachable gets one more directRetry dial.
  for (const auto* a : timedOut) {
    auto [ec, c] = co_await dial(*a, times_.directSecond);
    if (!ec && c) co_return direct(std::move(c));
    if (ctx->Err()) co_return std::nullopt;
    if (!core::IsTimeout(ec) && !unreachable(ec)) {
      util::WriteStrLog("2cc:", std::to_string(a->C), " getDirectConn:", host, " ", ec.message());
      auto [ec2, c2] = co_await dial(*a, times_.directRetry);
      if (!ec2 && c2) co_return direct(std::move(c2));
    }
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<Upstream>> Router::systemDialChecked(const std::string& host,
                                                                   const std::string& port,
                                                                   const RouteOptions& opt) {
  auto ctx = core::Context::Background();
  std::vector<asio::ip::address> ips;
  // A literal is dialled as given: GetConnByHost has already refused literals naming this machine.
  // A failed or empty lookup returns nullopt without a reason of its own.
  if (auto literal = core::ParseIp(host)) {
    ips.push_back(*literal);
  } else {
    auto [ec, found] = co_await deps_.lookupHost(ctx, host, times_.systemDial);
    if (ec || found.empty()) co_return std::nullopt;
    for (const auto& ip : found) {
      if (!IsLocalDestination(ip, opt.own)) ips.push_back(ip);
    }
    if (ips.empty()) {
      util::WriteStrLog("proxy refused:", opt.peer, " -> ", core::JoinHostPort(host, port),
                        " resolves to this machine");
      tell(opt, RouteReason::localRefused);
      co_return std::nullopt;
    }
  }
  // Addresses are dialled in order, each with the full systemDial timeout.
  for (const auto& ip : ips) {
    auto [ec, c] = co_await deps_.dialByIp(ctx, ip, port, times_.systemDial);
    if (!ec && c) co_return direct(std::move(c));
  }
  co_return std::nullopt;
}

asio::awaitable<core::ConnPtr> Router::GetUdpProxyConn(std::string target, core::ConnPtr client,
                                                       bool killSwitch) {
  // Unlike TCP, UDP never goes direct: without a server it is always null, kill switch or not.
  if (!deps_.hasServer()) co_return nullptr;
  if (killSwitch && tunnelBlocked()) co_return nullptr;
  co_return co_await deps_.tunnelConn(std::move(target), 1, std::move(client), killSwitch);
}

Router& DefaultRouter() {
  // Built on first use with RouteDeps::Default() and never deleted, so it stays usable during
  // static destruction.
  static auto* r = new Router();
  return *r;
}

asio::awaitable<std::optional<Upstream>> GetConnByHost(std::string host, std::string port,
                                                       resolver::HostIpsPtr record,
                                                       core::ConnPtr client, RouteOptions opt) {
  // Not a coroutine itself: it returns the Router's awaitable, with the arguments moved into it.
  return DefaultRouter().GetConnByHost(std::move(host), std::move(port), std::move(record),
                                       std::move(client), std::move(opt));
}

asio::awaitable<core::ConnPtr> GetUdpProxyConn(std::string target, core::ConnPtr client,
                                               bool killSwitch) {
  return DefaultRouter().GetUdpProxyConn(std::move(target), std::move(client), killSwitch);
}

}  // namespace proxy
