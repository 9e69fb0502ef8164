// HTTP/1.1 listeners of the reference service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>

#include "api.h"
#include "dns_zone.h"

namespace refservice {

// Accepts on `acceptor` and answers every request with `api`, one task per
// connection, keep-alive honoured.
boost::asio::awaitable<void> ServeHttp(boost::asio::ip::tcp::acceptor acceptor,
                                       std::shared_ptr<const Api> api);

// Answers DNS questions over UDP from `zone`.
boost::asio::awaitable<void> ServeDnsUdp(boost::asio::ip::udp::socket socket,
                                         std::shared_ptr<const Zone> zone);

}  // namespace refservice
