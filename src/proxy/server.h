// The local proxy: one listener that serves SOCKS5 (CONNECT with IPv4, name
// and IPv6 addresses) and HTTP (CONNECT and absolute-form requests), told
// apart by the first byte. Every request goes through route selection and is
// then relayed.
//
// Who may use it: clients on this machine and on the private network
// (PeerAllowed). Clients that are not on this machine never reach its
// loopback, unspecified or own addresses: an address literal is refused
// before the success reply (SOCKS5 reply 02, HTTP 403), a name that resolves
// only to such addresses when it is resolved (the connection closes). With
// credentials configured, every client not on loopback authenticates first
// (SOCKS5 username/password, HTTP Basic).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/tcp_conn.h"
#include "proxy/conn_table.h"
#include "proxy/request.h"
#include "proxy/route.h"
#include "util/relay.h"
#include "util/settings.h"

namespace proxy {

struct ServerTimes {
  // A client must complete its greeting and request within this.
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(30);
  util::RelayTimes relay;
};

// How many clients are served at once; the excess is closed at accept.
struct ServerLimits {
  // From one address that is not loopback.
  std::size_t perPeer = 256;
  // In all, loopback clients included.
  std::size_t total = 4096;
};

struct ServerConfig {
  ServerTimes times;
  ServerLimits limits;
  // Set: clients that are not on loopback authenticate with these. A pair
  // with an empty part matches nothing (such clients are all refused).
  std::optional<ProxyCredentials> auth;
  // Where connections are registered while they live; the process's table
  // when null.
  ConnTable* conns = nullptr;
};

// The connections being served, by peer address.
class ConnCounter : public std::enable_shared_from_this<ConnCounter> {
 public:
  explicit ConnCounter(ServerLimits limits) : limits_(limits) {}
  // Held for the life of one connection.
  class Slot {
   public:
    Slot(std::shared_ptr<ConnCounter> c, asio::ip::address peer)
        : counter_(std::move(c)), peer_(peer) {}
    ~Slot() { counter_->release(peer_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    std::shared_ptr<ConnCounter> counter_;
    asio::ip::address peer_;
  };
  // A slot for a client from `peer`, or null with why in `refused` when a
  // limit is reached. Loopback clients count only toward the total.
  std::unique_ptr<Slot> Take(const asio::ip::address& peer, const char*& refused);

 private:
  void release(const asio::ip::address& peer);

  const ServerLimits limits_;
  std::mutex mu_;
  std::size_t total_ = 0;
  std::map<asio::ip::address, std::size_t> perPeer_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Listens at the first free port from `first` up to 65534 ("net.Listen:"
  // and the error logged for each port that fails); `first` 0 lets the
  // system choose. The unspecified IPv6 address listens on IPv4 too (and
  // falls back to 0.0.0.0 where IPv6 is missing). Null when no port opened.
  static std::shared_ptr<Listener> Listen(asio::any_io_executor ex, asio::ip::address addr,
                                          std::uint16_t first, Router& router,
                                          ServerConfig config = {});

  // "[::]:1080", "127.0.0.1:40000".
  std::string Address() const;
  std::uint16_t Port() const { return endpoint_.port(); }

  // Starts the accept task.
  void Start();
  // Stops accepting; connections already served go on.
  void Close();

  Listener(asio::any_io_executor ex, asio::ip::tcp::acceptor acc, Router& router,
           ServerConfig config);

 private:
  // What one connection may do, settled when it arrives.
  struct Client {
    RouteOptions route;
    // Must authenticate (not on loopback, credentials configured).
    bool authenticate = false;
  };

  asio::awaitable<void> acceptSocket5();
  asio::awaitable<void> handleConn(std::shared_ptr<core::TcpConn> client,
                                   std::unique_ptr<ConnCounter::Slot> slot);
  asio::awaitable<void> socks5(std::shared_ptr<core::TcpConn> client, std::uint8_t methods,
                               Client who);
  asio::awaitable<bool> socks5Auth(core::Conn& client, bool offered, const Client& who);
  asio::awaitable<void> httpProxy(std::shared_ptr<core::TcpConn> client, std::string_view start,
                                  Client who);
  // A destination address this client may not reach (logged).
  bool refusedHere(const Target& t, const Client& who) const;
  void logLimit(const asio::ip::address& peer, const char* why);

  asio::any_io_executor ex_;
  asio::ip::tcp::acceptor acc_;
  asio::ip::tcp::endpoint endpoint_;
  ConnTable& conns() const { return config_.conns ? *config_.conns : Conns(); }

  Router& router_;
  ServerConfig config_;
  std::shared_ptr<ConnCounter> counter_;
  // Closed at accept since the last log line; the accept task's own.
  std::size_t unlogged_ = 0;
  std::chrono::steady_clock::time_point lastLimitLog_{};
};

// The addresses applications are given: SOCKS5 and HTTP share the listener.
struct ServerAddrs {
  std::string Socks;
  std::string Http;
};

// Where the process's listener listens and how it serves, from the
// settings: AllowLan false keeps it on 127.0.0.1; ProxyUser and ProxyPassword
// (in the clear or protected, "vxp1:...") turn on authentication. Both or
// neither must be set, and a protected password must decrypt: otherwise the
// fault is logged and every client not on loopback is refused.
struct ServerSetup {
  asio::ip::address listen;
  ServerConfig config;
};
ServerSetup SetupFromSettings(const util::Settings& s);

// Starts the process's listener (ports from 1080 upward, as the settings
// say), routing with `router` (which must live as long as the process), and
// its accept task on the first call and returns its addresses; later calls
// log "s5Server not nil" and return the same. Ends the process with status
// -1 when no port can be opened.
ServerAddrs Server(Router& router = DefaultRouter());

}  // namespace proxy
