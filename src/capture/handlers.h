// What the stack hands every new TCP connection and UDP flow to.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "core/conn.h"

namespace tun2socks {

// Runs for every accepted TCP connection (after the handshake) and every new
// UDP flow. `local` is the application's side: LocalAddr is the address and
// port it sent to, RemoteAddr its own. The stack closes the connection when
// the handler returns.
using TcpHandler = std::function<boost::asio::awaitable<void>(core::ConnPtr local)>;
using UdpHandler = std::function<boost::asio::awaitable<void>(core::ConnPtr local)>;

}  // namespace tun2socks
