// The parts of an https URL that DNS over HTTPS needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dnsq {

struct HttpsUrl {
  std::string host;  // without brackets
  std::string port;  // "443" when the URL names none
  std::string path;  // starts with "/"
  // "host" or "host:port" as it goes into :authority / Host.
  std::string Authority() const;
};

// Parses "https://host[:port][/path]" (no query, no user info).
bool ParseHttpsUrl(std::string_view url, HttpsUrl& out);

// RFC 4648 section 5 without padding.
std::string Base64UrlNoPad(const std::vector<std::uint8_t>& data);

}  // namespace dnsq
