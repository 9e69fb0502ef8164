/*
 * Lists the host's IPv4 and IPv6 interface addresses, each with whether its interface is up, using
 * getifaddrs; entries without an address or of other families are skipped, and an interface
 * appears once per address.
 */
#include "platform/net.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::vector<InterfaceAddress> InterfaceAddresses(std::error_code& ec) {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  // On failure ec carries errno and the list is empty; on success ec is cleared.
  if (::getifaddrs(&list) != 0) {
    ec = {errno, std::system_category()};
    return out;
  }
  ec.clear();
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    bool up = (i->ifa_flags & IFF_UP) != 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // s_addr is in network order; ntohl gives the host-order value that address_v4 takes.
      out.push_back({boost::asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)), up});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sa->sin6_addr.s6_addr, b.size());
      out.push_back({boost::asio::ip::address_v6(b), up});
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace platform
