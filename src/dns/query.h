// DNS queries over UDP, TLS, HTTPS and HTTP/3: one question to one server,
// the answer records of the asked type as texts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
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

// The name servers of a resolv.conf text as "ip:port" entries, in order,
// the first three (as many as the system resolver uses).
std::vector<std::string> ParseNameservers(std::string_view text);

// All addresses of `name`, its A records before its AAAA records, from the
// first of `servers` ("ip:port") that answers, asked with QueryByUdp. A name
// that does not exist has no addresses; the error is the last server's when
// none answered.
boost::asio::awaitable<std::pair<std::error_code, std::vector<boost::asio::ip::address>>>
LookupByUdp(core::ContextPtr ctx, std::vector<std::string> servers, std::string name,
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
