/*
 * Formats endpoints as host:port text and reads from a Conn until a buffer is full.
 */
#include "core/conn.h"

#include "core/address.h"

namespace core {

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  // Any ':' marks an IPv6 host, which is bracketed: "::1" and "80" give "[::1]:80".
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

asio::awaitable<std::error_code> ReadFull(Conn& c, asio::mutable_buffer buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await c.Read(buf + got);
    got += r.n;
    // An error counts only while the buffer is short; a read that fills it and errs still
    // succeeds.
    if (got < buf.size() && r.ec) co_return r.ec;
  }
  co_return std::error_code{};
}

}  // namespace core
