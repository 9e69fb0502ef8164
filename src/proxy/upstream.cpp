/*
 * Names route reasons for display and relays a client with the upstream route selection returned,
 * choosing a one-way or a two-way copy by the kind of upstream.
 */
#include "proxy/upstream.h"

namespace proxy {

const char* RouteReasonName(RouteReason r) {
  switch (r) {
    // Falls through to the "unknown" return, which also covers any value outside the enumerators.
    case RouteReason::unknown: break;
    case RouteReason::noServer: return "no-server";
    case RouteReason::serviceDomain: return "service-domain";
    case RouteReason::localRefused: return "local-refused";
    case RouteReason::ruleReject: return "rule-reject";
    case RouteReason::ruleDirect: return "rule-direct";
    case RouteReason::ruleProxy: return "rule-proxy";
    case RouteReason::globalMode: return "global-mode";
    case RouteReason::noAddress: return "no-address";
    case RouteReason::domestic: return "domestic";
    case RouteReason::ipMode: return "ip-mode";
    case RouteReason::directKnown: return "direct-known";
    case RouteReason::directAnswered: return "direct-answered";
    case RouteReason::directFailed: return "direct-failed";
    case RouteReason::unreachable: return "unreachable";
    case RouteReason::killSwitch: return "kill-switch";
  }
  return "unknown";
}

boost::asio::awaitable<void> Relay(core::ConnPtr client, Upstream up, util::RelayTimes times) {
  // A tunnel stream writes its incoming data into the client itself, so only the client's
  // direction is copied.
  if (up.tunnel) {
    co_await util::Local2Remote(std::move(client), std::move(up.conn), times);
    co_return;
  }
  co_await util::Relay(std::move(client), std::move(up.conn), times);
}

}  // namespace proxy
