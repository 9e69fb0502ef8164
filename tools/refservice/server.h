// HTTP/1.1 listeners of the reference service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "api.h"

namespace refservice {

// Accepts on `acceptor` and answers every request with `api`, one task per
// connection, keep-alive honoured.
boost::asio::awaitable<void> ServeHttp(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Api> api);

}  // namespace refservice
