// Route selection: for every TCP stream that enters the client (the local
// SOCKS5/HTTP proxy, the TUN bridge) the upstream that carries it — a direct
// TCP connection, an edge connection, a tunnel stream — or none when the
// stream is refused or cannot be reached. Destinations that fail directly
// are learned as proxy rules.
//
// Callers:
//
//   auto up = co_await proxy::GetConnByHost("example.org", "443", nullptr, client);
//   if (!up) { client->Close(); co_return; }        // refused or unreachable
//   co_await proxy::Relay(client, *up);
//
// `client` is the application's connection. Route selection may read the
// bytes the application has already sent (the first-bytes probe) and write
// the far end's first bytes to it; whatever it read is delivered upstream
// before it returns. A tunnel stream (Upstream::tunnel) writes everything
// that arrives for it straight into `client`, so the relay runs no
// remote-to-local direction (upstream.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/conn.h"
#include "core/context.h"
#include "dialer/dialer.h"
#include "dns/resolver.h"
#include "proxy/upstream.h"
#include "rules/proxy_mode.h"

namespace tunnel {
class Tunnel;
}

namespace proxy {

namespace asio = boost::asio;

// Every duration of route selection, with production values.
struct RouteTimes {
  using Duration = std::chrono::steady_clock::duration;
  // No server selected yet: the system resolver's dial.
  Duration systemDial = std::chrono::seconds(60);
  // Each address of the direct attempt before the tunnel fallback.
  Duration tryDirect = std::chrono::seconds(1);
  // The probe's read of what the client has already sent.
  Duration clientPeek = std::chrono::milliseconds(2);
  // The probe's wait for the far end's first bytes.
  Duration firstBytes = std::chrono::seconds(1);
  // getDirectConn: the first pass over all addresses, the second pass over
  // the timed-out ones, and the one retry after an error in the second pass.
  Duration directFirst = std::chrono::seconds(5);
  Duration directSecond = std::chrono::seconds(20);
  Duration directRetry = std::chrono::seconds(5);
};

// What route selection needs from the rest of the client. For(tunnel) wires
// the real modules with the tunnel whose streams the routes use (it must
// outlive the router); Default() does so with the process's tunnel. Tests
// replace single members with fakes.
struct RouteDeps {
  using Duration = std::chrono::steady_clock::duration;
  using CdnResult = std::pair<std::error_code, core::ConnPtr>;

  // The service's own domain: names below it go to an edge.
  std::function<std::string()> serviceDomain;
  // Whether a server is current (until then everything goes directly).
  std::function<bool()> hasServer;
  // The current server's name, empty while none is selected (what the
  // connections view shows for a tunnel route).
  std::function<std::string()> serverName;
  // The rule byte of a lower-case name ('0', '1', '2') or 0.
  std::function<char(std::string_view host)> prsVal;
  // The rule that decided a name, named (rules::RuleName); may be empty.
  std::function<std::string(std::string_view host)> ruleName;
  // The proxy mode: 1 smart, 2 global, 3 IP (0 routes like 1).
  std::function<rules::ProxyMode()> proxyMode;
  // The resolver's record of a name, or null when it cannot be resolved.
  std::function<asio::awaitable<resolver::HostIpsPtr>(std::string host)> ipByHost;
  // A TCP connection to one address, from the local source address.
  std::function<asio::awaitable<dialer::DialResult>(core::ContextPtr ctx, asio::ip::address ip,
                                                    std::string port, Duration timeout)>
      dialByIp;
  // A TCP connection to "host:port" through the system resolver.
  std::function<asio::awaitable<dialer::DialResult>(core::ContextPtr ctx, std::string target,
                                                    Duration timeout)>
      dialByAddr;
  // A connection to `port` of a probed Cloudflare edge address.
  std::function<asio::awaitable<CdnResult>(std::string port, int attempts)> cdnConn;
  // A tunnel stream to "host:port" through the current server (kind 0 TCP,
  // 1 UDP) whose incoming data is written into `client`; null when it could
  // not be opened. With `failFast` it gives up as soon as the tunnel proves
  // unreachable instead of waiting for a session.
  std::function<asio::awaitable<core::ConnPtr>(std::string target, int kind, core::ConnPtr client,
                                               bool failFast)>
      tunnelConn;
  // Whether the tunnel is known to be unreachable now; null: never.
  std::function<bool()> tunnelDown;
  // Queues a learned rule entry ("2" + host); waits while the queue is full.
  std::function<asio::awaitable<void>(std::string entry)> learn;
  // The addresses of a name by the system resolver, for clients that may not
  // reach this machine (their destinations are checked before the dial).
  std::function<asio::awaitable<dialer::LookupResult>(core::ContextPtr ctx, std::string host,
                                                      Duration timeout)>
      lookupHost;
  // This machine's interface addresses, as they are now.
  std::function<std::vector<asio::ip::address>()> ownAddresses;

  static RouteDeps For(tunnel::Tunnel& tunnel);
  static RouteDeps Default();
};

// Per-stream facts of the caller. Passed by every caller, never as a default
// argument: g++ 12 destroys a defaulted temporary of a coroutine's call in a
// co_await expression twice.
struct RouteOptions {
  // False for clients that are not on this machine: they never reach its
  // loopback, unspecified or own addresses (IsLocalDestination), however the
  // destination is named.
  bool allowLocal = true;
  // Who asked, for log lines.
  std::string peer;
  // With allowLocal false: this machine's addresses, taken by the router
  // when empty.
  std::vector<asio::ip::address> own;
  // Where the router records why it chose the route (or refused); may be
  // null. Must outlive the call.
  RouteReason* why = nullptr;
  // The kill switch (TUN mode with settings' KillSwitch on): a stream whose
  // route would use the tunnel is refused (RouteReason::killSwitch) when no
  // tunnel can be reached — no server selected, or the tunnel known
  // unreachable — instead of going direct or waiting for a session; routes
  // that are direct stay direct. Without a server the rules decide as they
  // do with one, so that "no server" never means "everything direct".
  bool killSwitch = false;
  // Where the router names the rule when a rule decided (rules::RuleName);
  // may be null. Must outlive the call.
  std::string* rule = nullptr;
};

class Router {
 public:
  explicit Router(RouteDeps deps = RouteDeps::Default(), RouteTimes times = {});

  // The upstream for host:port, or null (refused, unreachable). `host` is a
  // name or an address literal (IPv6 without brackets); names are matched in
  // lower case. `record` is the caller's address record (address literals),
  // else null.
  asio::awaitable<std::optional<Upstream>> GetConnByHost(std::string host, std::string port,
                                                         resolver::HostIpsPtr record,
                                                         core::ConnPtr client, RouteOptions opt);
  // A direct connection over all of the destination's addresses: a first
  // pass, then a longer second pass over the addresses that timed out.
  asio::awaitable<std::optional<Upstream>> getDirectConn(core::ContextPtr ctx, std::string host,
                                                         resolver::HostIpsPtr record,
                                                         std::string port, RouteOptions opt);
  // A UDP tunnel stream to "host:port" whose replies are written into
  // `client`; null without a current server or when it was not opened.
  // With `killSwitch` (as RouteOptions::killSwitch) null at once while the
  // tunnel is unreachable, and no waiting for a session that cannot open.
  asio::awaitable<core::ConnPtr> GetUdpProxyConn(std::string target, core::ConnPtr client,
                                                 bool killSwitch);

  // Whether a stream routed to the tunnel is refused now by the kill switch:
  // no server, or the tunnel known unreachable.
  bool tunnelBlocked() const;

  const RouteDeps& Deps() const { return deps_; }
  // The current server's name, empty while none is selected.
  std::string ServerName() const { return deps_.serverName ? deps_.serverName() : std::string(); }

 private:
  asio::awaitable<std::optional<Upstream>> tunnel(std::string target, core::ConnPtr client,
                                                  const RouteOptions& opt);
  asio::awaitable<std::optional<Upstream>> directAttempt(
      const std::string& host, const std::string& port, const std::string& target,
      const resolver::HostIpsPtr& record, const core::ConnPtr& client, const RouteOptions& opt);
  // Clients not on this machine: a dial by the system resolver to the
  // addresses of `host` that are not local.
  asio::awaitable<std::optional<Upstream>> systemDialChecked(const std::string& host,
                                                             const std::string& port,
                                                             const RouteOptions& opt);

  RouteDeps deps_;
  RouteTimes times_;
};

// The process's route selection (real modules, the process's tunnel).
Router& DefaultRouter();

// The same operations on DefaultRouter(); the TUN bridge and the local proxy
// call these.
asio::awaitable<std::optional<Upstream>> GetConnByHost(std::string host, std::string port,
                                                       resolver::HostIpsPtr record,
                                                       core::ConnPtr client, RouteOptions opt);
asio::awaitable<core::ConnPtr> GetUdpProxyConn(std::string target, core::ConnPtr client,
                                               bool killSwitch);

// This machine's interface addresses (every interface, up or not), without
// IPv6 scopes.
std::vector<asio::ip::address> MachineAddresses();

}  // namespace proxy
