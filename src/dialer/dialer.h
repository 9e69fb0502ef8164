// The client's own outgoing connections: bound to the local source addresses,
// keep-alive off, closed abortively.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/tcp_conn.h"

namespace dialer {

namespace asio = boost::asio;
using DialResult = std::pair<std::error_code, std::shared_ptr<core::TcpConn>>;

// The local source addresses; empty means the system picks one.
std::optional<asio::ip::address> LocalIpv4();
std::optional<asio::ip::address> LocalIpv6();
void SetLocalIpv4(std::optional<asio::ip::address> ip);
void SetLocalIpv6(std::optional<asio::ip::address> ip);

// Prepares a socket for a dial to `dst`: binds it to the local source
// address, turns keep-alive off and Nagle's delay off.
std::error_code PrepareSocket(asio::ip::tcp::socket& sock, const asio::ip::address& dst);

// Connects to ip:port. A timeout of zero or less bounds the attempt only by
// the context. Errors come back unchanged (time-outs as core::Errc::timeout).
asio::awaitable<DialResult> DialTcpByIp(core::ContextPtr ctx, asio::ip::address ip,
                                        std::string_view port,
                                        std::chrono::steady_clock::duration timeout);

// Resolves "host:port" with the system resolver (literals without it) and
// tries the addresses one after another, each with the full timeout. The
// lookup itself is bounded by the timeout and the context.
asio::awaitable<DialResult> DialTcpByAddr(core::ContextPtr ctx, std::string_view addr,
                                          std::chrono::steady_clock::duration timeout);

// Tries the addresses one after another with DialTcpByIp; the first
// connection wins. Stops with the context's error once it is done; otherwise
// returns the last attempt's error.
asio::awaitable<DialResult> DialTcpByIps(core::ContextPtr ctx, std::vector<asio::ip::address> ips,
                                         std::string port,
                                         std::chrono::steady_clock::duration timeout);

// An unconnected UDP socket bound to LocalIpv4 (or 0.0.0.0) on a system port.
std::pair<std::error_code, asio::ip::udp::socket> GetPacketConnV4(const asio::any_io_executor& ex);

// A lookup of all addresses of a name, bounded by its context.
using LookupResult = std::pair<std::error_code, std::vector<asio::ip::address>>;
using NameLookup =
    std::function<asio::awaitable<LookupResult>(core::ContextPtr ctx, std::string host)>;
// Replaces the system resolver for the client's own name lookups; an empty
// function brings it back. TUN mode needs this: the system resolver's
// questions enter the TUN device, whose DNS answers are for applications.
void SetNameLookup(NameLookup lookup);
// The addresses of a name by the lookup in force (a literal stands for
// itself), waited for at most until `limit`, the context's deadline or its
// cancellation.
asio::awaitable<LookupResult> LookupHost(core::ContextPtr ctx, std::string host,
                                         core::Deadline limit = core::kNoDeadline);

// Splits "host:port", "[v6]:port"; the error of a malformed text.
std::error_code SplitHostPort(std::string_view addr, std::string& host, std::string& port);

// The address a dial to `ip` binds to, if any.
std::optional<asio::ip::address> BindAddressFor(const asio::ip::address& ip);

// The canonical text: dotted quad for IPv4 and IPv4-mapped, RFC 5952 for IPv6.
std::string IpText(const asio::ip::address& ip);

}  // namespace dialer
