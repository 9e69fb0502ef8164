// The reference tunnel server: the "/login" probe and the "/v3/ws1" upgrade
// followed by the tunnel's frames (tunnel_session.h), over TLS or plain TCP
// (kind "8"). It only ever connects to destinations it is told about
// (tunnel_routes.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tls_server.h"

namespace refservice {

struct TunnelOptions {
  // Whether an account id and session token may log in and open tunnels;
  // read per request.
  std::function<bool(std::string_view id, std::string_view token)> CheckAccount;
  // "HOST:PORT" as the client names it -> "ADDR:PORT" to connect to.
  std::map<std::string, std::string> Map;
  // Destinations refused with an answer.
  std::set<std::string> Refuse;
  // Literal addresses that may be reached without a map entry.
  std::set<std::string> AllowAddrs;
  // One JSON line per frame header and stream event; empty for none.
  std::string TracePath;
  // Answer /login only in the protocol ALPN chose.
  bool StrictAlpn = false;
  // Faults: never answer pings; never answer open requests; close the
  // session after this many frames from the client (0: never).
  bool NoPong = false;
  bool NoAnswer = false;
  int CloseAfter = 0;
};

// The frame trace: appends JSON lines to a file, one writer at a time.
class TunnelTrace {
 public:
  explicit TunnelTrace(const std::string& path);
  ~TunnelTrace();
  bool enabled() const { return fd_ >= 0; }
  void Line(const std::string& json);

 private:
  int fd_ = -1;
  std::mutex mu_;
};

// Accepts on `acceptor`; `tls` null means plain TCP.
boost::asio::awaitable<void> ServeTunnel(boost::asio::ip::tcp::acceptor acceptor,
                                         std::shared_ptr<const TlsContext> tls,
                                         std::shared_ptr<const TunnelOptions> options);

// Parses "ID:TOKEN"; false when there is no colon.
bool ParseAccount(std::string_view text, std::string& id, std::string& token);

}  // namespace refservice
