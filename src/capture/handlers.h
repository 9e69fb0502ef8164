// What the stack hands every new TCP connection and UDP flow to.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "core/conn.h"

namespace tun2socks {

// Runs for every accepted TCP connection (after the handshake) and every new
// UDP flow. `local` is the application's side: LocalAddr is the address and
// port it sent to, RemoteAddr its own. The stack closes the connection when
// the handler returns.
using TcpHandler = std::function<boost::asio::awaitable<void>(core::ConnPtr local)>;
using UdpHandler = std::function<boost::asio::awaitable<void>(core::ConnPtr local)>;

// The handlers of one capture, made once and shared by its TCP paths and its
// UDP flows. An empty handler takes the connection and closes it.
struct Handlers {
  TcpHandler tcp;
  UdpHandler udp;
};
using HandlersPtr = std::shared_ptr<const Handlers>;

}  // namespace tun2socks
