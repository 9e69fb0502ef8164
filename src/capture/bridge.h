// The handlers of TUN mode: every TCP connection and UDP flow the stack
// accepts is routed like a stream of the local proxy — directly, through the
// tunnel, or not at all — by name when it went to a fake address. DNS
// questions for A and AAAA sent over UDP are answered here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "capture/fake_dns.h"
#include "core/conn.h"
#include "proxy/conn_table.h"
#include "proxy/upstream.h"
#include "util/relay.h"

namespace proxy {
class Router;
}

namespace tun2socks {

// What the bridge relies on from route selection, rules, the resolver and
// the dialer. Default() holds the client's real modules.
struct BridgeDeps {
  // Route selection for one TCP stream: host (a name in lower case or an
  // address text), port text, the application's connection, where to record
  // why and the rule that decided (RouteOptions::why and ::rule; may be
  // null), whether the kill switch is on (RouteOptions::killSwitch).
  std::function<boost::asio::awaitable<std::optional<proxy::Upstream>>(
      std::string host, std::string port, core::ConnPtr local, proxy::RouteReason* why,
      std::string* rule, bool killSwitch)>
      GetConnByHost;
  // A tunnel stream for datagrams to "host:port" whose replies go to
  // `local`; null when no tunnel is available. With the kill switch on it
  // does not wait for a tunnel that proves unreachable.
  std::function<boost::asio::awaitable<core::ConnPtr>(std::string target, core::ConnPtr local,
                                                      bool killSwitch)>
      GetUdpProxyConn;
  // The rule byte of a name, 0 when none applies.
  std::function<char(std::string_view host)> GetPrsVal;
  // The addresses of a name with their classes, nothing when it does not
  // resolve.
  std::function<boost::asio::awaitable<std::optional<NameRecord>>(std::string host)> GetIpByHost;
  // The local source addresses the client's own sockets are bound to.
  std::function<std::optional<boost::asio::ip::address>()> LocalIpv4;
  std::function<std::optional<boost::asio::ip::address>()> LocalIpv6;
  // Whether a server is selected; until then every stream goes direct.
  std::function<bool()> HasCurrentServer;
  // The selected server's name, for the connections view's tunnel rows.
  std::function<std::string()> ServerName;
  // Whether the kill switch is on (settings' KillSwitch), asked per flow;
  // and whether the tunnel is known to be unreachable now. With the switch
  // on, a flow whose route would use the tunnel is refused while there is no
  // server or the tunnel is unreachable, and never goes direct instead.
  std::function<bool()> KillSwitch;
  std::function<bool()> TunnelDown;
  // The fake-address table; the process's own when null.
  FakeTable* table = nullptr;
  // Where TCP streams are registered while they live; the process's when
  // null.
  proxy::ConnTable* conns = nullptr;
  // Datagrams to this port are DNS messages the bridge may answer.
  std::uint16_t dnsPort = 53;

  // Routes through `router` (which must outlive the bridge) and the
  // process's rules, resolver and source addresses.
  static BridgeDeps For(proxy::Router& router);
  // The same with the process's router.
  static BridgeDeps Default();
};

struct BridgeTimes {
  // A UDP flow whose application sends nothing for this long ends; so does
  // the copy of replies when nothing comes back.
  std::chrono::steady_clock::duration udpIdle = std::chrono::seconds(60);
  // How long replies through the tunnel may still reach an ended flow.
  std::chrono::steady_clock::duration tunnelLinger = std::chrono::seconds(60);
  // How long a UDP flow waits for a tunnel stream; a flow that gets none is
  // closed, so flows do not pile up while the server is unreachable.
  std::chrono::steady_clock::duration tunnelOpen = std::chrono::seconds(15);
  util::RelayTimes relay;
};

class Bridge {
 public:
  explicit Bridge(BridgeDeps deps = BridgeDeps::Default(), BridgeTimes times = {});

  boost::asio::awaitable<void> handleTCP(core::ConnPtr local);
  boost::asio::awaitable<void> handleUDP(core::ConnPtr local);

  // Makes this bridge the stack's handlers (tun2socks::SetHandlers); the
  // bridge must outlive the stack.
  void Install();

 private:
  boost::asio::awaitable<void> relayToTunnel(core::ConnPtr local, std::string target,
                                             bool killSwitch);
  boost::asio::awaitable<core::ConnPtr> tunnelFor(std::string target, core::ConnPtr local,
                                                  bool killSwitch);
  bool killSwitchOn() const;
  // With the switch on: no tunnel can be reached now.
  bool tunnelBlocked() const;
  boost::asio::awaitable<bool> answerDns(core::Conn& local, std::span<const std::uint8_t> msg);
  std::optional<boost::asio::ip::address> sourceFor(const boost::asio::ip::address& dst) const;

  BridgeDeps deps_;
  BridgeTimes times_;
  FakeTable& table_;
};

// Copies replies from a direct upstream to the flow until either fails or
// the upstream is silent for `idle`.
boost::asio::awaitable<void> _copy(core::ConnPtr upstream, core::ConnPtr local,
                                   std::chrono::steady_clock::duration idle);

// While TUN mode runs, the client's own name lookups (servers, DNS servers
// and mirrors by name) must not go through the system resolver: its
// questions enter the TUN device and get the answers meant for applications,
// fake addresses among them. On: they ask the name servers of `resolvConf`
// (127.0.0.1 when it names none) directly from the local source address,
// after the hosts file. Off: the system resolver again.
void UseOwnLookups(bool on, std::string resolvConf = "/etc/resolv.conf");

}  // namespace tun2socks
