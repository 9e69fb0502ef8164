// Where the reference tunnel server sends a stream: the address the map gives
// for the name the client used, or a literal address on the allow list. It
// resolves no names, so it only ever connects where it was told.
#pragma once

#include <sys/socket.h>

#include <string>
#include <variant>

#include "tunnel_server.h"

namespace refservice {

struct UpstreamAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The address for `dest` ("HOST:PORT", an IPv6 host in brackets, as the
// client names it), or the reason it is refused, as the open answer says it.
std::variant<UpstreamAddr, std::string> RouteFor(const TunnelOptions& opt, const std::string& dest);

}  // namespace refservice
