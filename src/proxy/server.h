// The local proxy: one listener that serves SOCKS5 (no authentication,
// CONNECT with IPv4, name and IPv6 addresses) and HTTP (CONNECT and
// absolute-form requests), told apart by the first byte. Every request goes
// through route selection and is then relayed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/tcp_conn.h"
#include "proxy/route.h"
#include "util/relay.h"

namespace proxy {

struct ServerTimes {
  // A client must complete its greeting and request within this.
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(30);
  util::RelayTimes relay;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Listens at the first free port from `first` up to 65534 ("net.Listen:"
  // and the error logged for each port that fails); `first` 0 lets the
  // system choose. The unspecified IPv6 address listens on IPv4 too (and
  // falls back to 0.0.0.0 where IPv6 is missing). Null when no port opened.
  static std::shared_ptr<Listener> Listen(asio::any_io_executor ex, asio::ip::address addr,
                                          std::uint16_t first, Router& router,
                                          ServerTimes times = {});

  // "[::]:1080", "127.0.0.1:40000".
  std::string Address() const;
  std::uint16_t Port() const { return endpoint_.port(); }

  // Starts the accept task.
  void Start();
  // Stops accepting; connections already served go on.
  void Close();

  Listener(asio::any_io_executor ex, asio::ip::tcp::acceptor acc, Router& router,
           ServerTimes times);

 private:
  asio::awaitable<void> acceptSocket5();
  asio::awaitable<void> handleConn(std::shared_ptr<core::TcpConn> client);
  asio::awaitable<void> socks5(std::shared_ptr<core::TcpConn> client, std::uint8_t methods,
                               RouteOptions opt);
  asio::awaitable<void> httpProxy(std::shared_ptr<core::TcpConn> client, std::string_view start,
                                  RouteOptions opt);
  asio::awaitable<void> relay(core::ConnPtr client, ConnPtr up);

  asio::any_io_executor ex_;
  asio::ip::tcp::acceptor acc_;
  asio::ip::tcp::endpoint endpoint_;
  Router& router_;
  ServerTimes times_;
};

// The addresses applications are given: SOCKS5 and HTTP share the listener.
struct ServerAddrs {
  std::string Socks;
  std::string Http;
};

// Starts the process's listener (ports from 1080 upward, all interfaces) and
// its accept task on the first call and returns its addresses; later calls
// log "s5Server not nil" and return the same. Ends the process with status
// -1 when no port can be opened.
ServerAddrs Server();

}  // namespace proxy
