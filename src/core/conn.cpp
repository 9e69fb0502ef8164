#include "core/conn.h"

#include "core/address.h"

namespace core {

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

std::string Endpoint::String() const {
  return JoinHostPort(Unmapped(ip).to_string(), std::to_string(port));
}

}  // namespace core
