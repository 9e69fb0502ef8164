// The tunnel as route selection sees it: whether a server is current, and a
// stream through it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/conn.h"

namespace tunnel {
class Tunnel;
}

namespace proxy {

// The tunnel that route selection uses: the process's tunnel unless a tool
// sets another (one with its own connection opener, say). Not owned.
void UseTunnel(tunnel::Tunnel* t);

// True once a server has been selected.
bool HasCurrentServer();

// The current server's name, empty while none is selected.
std::string CurrentServerName();

// Whether the tunnel is known to be unreachable now (tunnel::Tunnel::Unreachable).
bool TunnelUnreachable();

// A tunnel stream to "host:port" (kind 0 TCP, 1 UDP) whose incoming data is
// written into `client`; null when it could not be opened. With `failFast`
// nothing is waited for while the tunnel is unreachable, and the request
// gives up as soon as an opening of its own failed with no session up.
boost::asio::awaitable<core::ConnPtr> OpenTunnelStream(std::string target, int kind,
                                                       core::ConnPtr client, bool failFast);

}  // namespace proxy
