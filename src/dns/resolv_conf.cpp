// The name servers a resolv.conf text names. Apart from the queries, whose
// files hold coroutines, so that the fuzzer can instrument it.
#include <boost/asio/ip/address.hpp>

#include "dns/query.h"

namespace dnsq {
namespace asio = boost::asio;

std::vector<std::string> ParseNameservers(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty() && out.size() < 3) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    auto words = [&line]() -> std::string_view {
      auto b = line.find_first_not_of(" \t\r");
      if (b == std::string_view::npos) return {};
      auto e = line.find_first_of(" \t\r", b);
      auto w = line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
      line = e == std::string_view::npos ? std::string_view() : line.substr(e);
      return w;
    };
    if (words() != "nameserver") continue;
    std::string_view addr = words();
    // A zone (fe80::1%eth0) is kept: the address is link-local.
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(std::string(addr), ec);
    if (ec) continue;
    out.push_back(ip.is_v6() ? "[" + ip.to_string() + "]:53" : ip.to_string() + ":53");
  }
  return out;
}

}  // namespace dnsq
