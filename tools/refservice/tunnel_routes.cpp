/*
 * Turns the destination a client names into a socket address. The refusal list is checked first,
 * then the name map, then the allow list of literal addresses, and the chosen "ADDR:PORT" text is
 * parsed without any name lookup. The result is either an address ready for connect() or the
 * refusal text that goes back to the client.
 */
#include "tunnel_routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace refservice {

namespace {

// "ADDR:PORT" -> sockaddr; only literal addresses.
bool toSockaddr(const std::string& addr, sockaddr_storage& ss, socklen_t& len) {
  // rfind, so the last colon splits host from port: "[::1]:53" gives host "[::1]" and port "53".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // The digit check allows at most five digits, so stoul can neither throw nor overflow; "70000"
  // and "0" pass that check but are rejected on the next line.
  unsigned p = static_cast<unsigned>(std::stoul(port));
  if (p == 0 || p > 65535) return false;
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(p));
    len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(p));
    len = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

std::variant<UpstreamAddr, std::string> RouteFor(const TunnelOptions& opt,
                                                 const std::string& dest) {
  if (opt.Refuse.count(dest)) return std::string("refused by the reference server");
  std::string target;
  if (auto it = opt.Map.find(dest); it != opt.Map.end()) {
    target = it->second;
  } else {
    auto colon = dest.rfind(':');
    std::string host = colon == std::string::npos ? dest : dest.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    // Only the host is checked against the allow list, so any port on an allowed address can be
    // reached; a name that is neither mapped nor allowed leaves target empty.
    if (opt.AllowAddrs.count(host)) target = dest;
  }
  UpstreamAddr up;
  if (target.empty() || !toSockaddr(target, up.addr, up.len)) return "unknown destination " + dest;
  return up;
}

}  // namespace refservice
