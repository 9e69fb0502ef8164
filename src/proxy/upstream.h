// What route selection hands back for a stream, and the relay of a stream
// with it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "core/conn.h"
#include "util/relay.h"

namespace proxy {

// Why route selection chose what it did, for the connections view.
enum class RouteReason : std::uint8_t {
  unknown,
  noServer,        // no server selected yet: direct by the system resolver
  serviceDomain,   // the service's own names go to an edge
  localRefused,    // a client not on this machine asked for this machine
  ruleReject,      // a rule refuses the name
  ruleDirect,      // a rule sends the name direct
  ruleProxy,       // a rule (or a learned host) sends the name through the tunnel
  globalMode,      // the global proxy mode sends everything through the tunnel
  noAddress,       // the name has no address: through the tunnel
  domestic,        // domestic (or local) addresses go direct
  ipMode,          // IP mode: foreign addresses go through the tunnel
  directKnown,     // an address known to work directly
  directAnswered,  // the direct attempt answered within its time
  directFailed,    // the direct attempt failed: through the tunnel (and learned)
  unreachable,     // nothing could be reached
  killSwitch,      // the route would use the tunnel, which cannot be reached: refused
};

// A short English name of the reason ("rule-direct"), for scripts.
const char* RouteReasonName(RouteReason r);

// The upstream of one TCP stream: a direct connection, an edge connection or
// a tunnel stream.
struct Upstream {
  core::ConnPtr conn;
  // A tunnel stream writes what arrives for it into the client connection by
  // itself: only the client's bytes are relayed to it.
  bool tunnel = false;
};

// Relays the client connection and its upstream until the stream has ended
// both ways (for a tunnel stream: the client's direction), then both are
// closed. Splices when both are carried by kernel sockets (util::Relay).
boost::asio::awaitable<void> Relay(core::ConnPtr client, Upstream up, util::RelayTimes times = {});

}  // namespace proxy
