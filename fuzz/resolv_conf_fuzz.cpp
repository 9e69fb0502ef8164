// resolv.conf as anyone may have written it: at most three name servers,
// each an address the system resolver could use, port 53.
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dns/query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto servers = dnsq::ParseNameservers(text);
  if (servers.size() > 3) std::abort();
  for (const auto& s : servers) {
    if (s.size() < 4 || s.substr(s.size() - 3) != ":53") std::abort();
    std::string ip = s.substr(0, s.size() - 3);
    if (ip.front() == '[') {
      if (ip.back() != ']') std::abort();
      ip = ip.substr(1, ip.size() - 2);
    }
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(ip, ec);
    if (ec || addr.is_v6() != (s.front() == '[')) std::abort();
  }
  return 0;
}
