/*
 * Turns address text into a Boost.Asio address. Length and characters are checked before
 * make_address parses, and a '%' zone is accepted only when asked for, and only on link-local
 * unicast or multicast IPv6. Unmapped turns ::ffff:a.b.c.d into plain IPv4.
 */
#include "core/address.h"

#include <string>

namespace core {

namespace asio = boost::asio;

namespace {

// The longest IPv6 text ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255") and
// the longest interface name after its '%'.
constexpr std::size_t kMaxAddressText = 45;
constexpr std::size_t kMaxZoneText = 15;

bool addressChars(std::string_view s) {
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '.' && c != ':') return false;
  }
  return true;
}

bool zoneChars(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || c == '%' || c == '/') return false;
  }
  return true;
}

}  // namespace

std::optional<asio::ip::address> ParseIp(std::string_view text, Zone zone) {
  // Splits at the first '%': "fe80::1%eth0" gives addr "fe80::1" and id "eth0"; with no '%', addr
  // is the whole text and id stays empty.
  std::string_view addr = text.substr(0, text.find('%'));
  std::string_view id;
  if (addr.size() < text.size()) id = text.substr(addr.size() + 1);
  // Only hex digits, '.' and ':' pass, so a NUL, space or bracket is refused before the library
  // sees the text.
  if (addr.empty() || addr.size() > kMaxAddressText || !addressChars(addr)) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(addr), ec);
  if (ec) return std::nullopt;
  if (addr.size() == text.size()) return ip;

  if (zone != Zone::linkLocal || !ip.is_v6()) return std::nullopt;
  auto v6 = ip.to_v6();
  if (!v6.is_link_local() && !v6.is_multicast_link_local()) return std::nullopt;
  // A zone id must have 1 to 15 bytes of printable ASCII with no '%' or '/', so "fe80::1%" is
  // refused.
  if (id.empty() || id.size() > kMaxZoneText || !zoneChars(id)) return std::nullopt;
  // The library turns an interface name or number into the scope.
  auto scoped = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return scoped;
}

asio::ip::address Unmapped(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

}  // namespace core
