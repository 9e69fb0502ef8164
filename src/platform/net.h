// The machine's own network interfaces.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <system_error>
#include <vector>

namespace platform {

struct InterfaceAddress {
  boost::asio::ip::address address;
  bool up = false;  // its interface is up
};

// Every IPv4 and IPv6 address of every interface; empty with `ec` set when
// the system cannot list them.
std::vector<InterfaceAddress> InterfaceAddresses(std::error_code& ec);

}  // namespace platform
