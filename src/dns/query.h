// DNS queries over UDP, TLS, HTTPS and HTTP/3: one question to one server,
// the answer records of the asked type as texts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "core/context.h"

namespace dnsq {

struct QueryTimes {
  // Bounds every query.
  std::chrono::steady_clock::duration QueryTimeout = std::chrono::seconds(3);
};

struct QueryResult {
  std::error_code ec;
  std::vector<std::string> answers;  // meaningful when !ec; may be empty
};

// server: "ip:port"; the socket is bound to the local IPv4 source address.
boost::asio::awaitable<QueryResult> QueryByUdp(core::ContextPtr ctx, std::string server,
                                               std::string name, std::uint16_t type,
                                               QueryTimes times = {});

}  // namespace dnsq

namespace dnsq {

// url: "https://host[:port]/path" (port 443 when none): DNS over HTTPS
// (GET) over HTTP/3, the certificate verified against the system's roots for
// the URL's host.
boost::asio::awaitable<QueryResult> QueryByH3(core::ContextPtr ctx, std::string url,
                                              std::string name, std::uint16_t type,
                                              QueryTimes times = {});

}  // namespace dnsq

namespace dnsq {

// server: "host:port": DNS over TLS (RFC 7858), the certificate verified
// against the system's roots for the server's host (its address).
boost::asio::awaitable<QueryResult> QueryByTls(core::ContextPtr ctx, std::string server,
                                               std::string name, std::uint16_t type,
                                               QueryTimes times = {});

// url: "https://host[:port]/path": DNS over HTTPS (RFC 8484 GET) over the
// process's shared HTTP/1.1-over-TLS client.
boost::asio::awaitable<QueryResult> QueryByHttps(core::ContextPtr ctx, std::string url,
                                                 std::string name, std::uint16_t type,
                                                 QueryTimes times = {});

}  // namespace dnsq
