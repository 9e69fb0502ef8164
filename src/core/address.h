// IP address literals and the IPv4-mapped form, in one place.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string_view>

namespace core {

// Whether a zone id ("fe80::1%eth0") may follow an address.
enum class Zone {
  refuse,     // never: the text is an address and nothing else
  linkLocal,  // on link-local IPv6 addresses only, for callers that dial them
};

// Parses the bare text of an IPv4 or IPv6 address (no brackets, no port).
// Anything else, including text with a NUL or other bytes after the address,
// is not a literal. With Zone::linkLocal a non-empty zone id is accepted
// after a link-local IPv6 address and kept as its scope.
std::optional<boost::asio::ip::address> ParseIp(std::string_view text, Zone zone = Zone::refuse);

inline bool IsIpLiteral(std::string_view text, Zone zone = Zone::refuse) {
  return ParseIp(text, zone).has_value();
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it
// carries; every other address unchanged.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& ip);

}  // namespace core
