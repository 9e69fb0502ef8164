// What route selection hands back for a stream, and the relay of a stream
// with it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/conn.h"
#include "util/relay.h"

namespace proxy {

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
