/*
 * Splits https URLs into host, port and path for DNS over HTTPS, rebuilds the authority from those
 * parts, and encodes bytes as unpadded base64url.
 */
#include "dns/url.h"

#include <cstdint>

namespace dnsq {

// A host containing ':' is an IPv6 address and gets brackets; the default port is left out.
// Example: host "::1" with port "8443" gives "[::1]:8443".
std::string HttpsUrl::Authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port == "443" ? h : h + ":" + port;
}

bool ParseHttpsUrl(std::string_view url, HttpsUrl& out) {
  constexpr std::string_view scheme = "https://";
  if (url.substr(0, scheme.size()) != scheme) return false;
  url.remove_prefix(scheme.size());
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  // A URL without a path gets "/".
  std::string_view path = slash == std::string_view::npos ? "/" : url.substr(slash);
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      path.find_first_of("?#") != std::string_view::npos) {
    return false;
  }
  HttpsUrl r;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    r.host = authority.substr(1, close - 1);
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      r.port = rest.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    r.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) r.port = authority.substr(colon + 1);
  }
  if (r.port.empty()) r.port = "443";
  if (r.host.empty() || r.port.size() > 5 ||
      r.port.find_first_not_of("0123456789") != std::string::npos || std::stoul(r.port) > 65535) {
    return false;
  }
  r.path = path;
  out = std::move(r);
  return true;
}

std::string Base64UrlNoPad(const std::vector<std::uint8_t>& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Four output characters per three bytes, rounded up: 4 bytes reserve 6, which is one full group
  // plus two characters.
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte yields two characters and two leftover bytes yield three, with no "=" added.
  if (i + 1 == data.size()) {
    std::uint32_t v = data[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == data.size()) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace dnsq
