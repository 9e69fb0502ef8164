// DNS-over-HTTPS server URLs (from settings.json) and the Base64url of the
// questions sent to them. A URL that parses has a host, a port up to 65535
// and a path without query; its Base64url decodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dns/url.h"

namespace {

std::vector<std::uint8_t> decodeBase64Url(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) std::abort();
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  dnsq::HttpsUrl u;
  if (dnsq::ParseHttpsUrl(text, u)) {
    if (u.host.empty() || u.port.empty() || u.port.size() > 5 ||
        u.port.find_first_not_of("0123456789") != std::string::npos || std::stoul(u.port) > 65535 ||
        u.path.empty() || u.path.front() != '/' ||
        u.path.find_first_of("?#") != std::string::npos) {
      std::abort();
    }
    (void)u.Authority();
  }
  std::vector<std::uint8_t> bytes(data, data + size);
  std::string b64 = dnsq::Base64UrlNoPad(bytes);
  if (b64.size() != (size * 4 + 2) / 3 || decodeBase64Url(b64) != bytes) std::abort();
  return 0;
}
