// The local proxy's wire formats: SOCKS5 greetings and requests, HTTP proxy
// request heads, and the checks on what a client asks for. Pure functions
// over bytes, no I/O.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace proxy {

namespace asio = boost::asio;

// Whether a peer may use the proxy: loopback, unspecified and private
// addresses (10/8, 172.16/12, 192.168/16, fc00::/7); IPv4-mapped addresses
// are unmapped first.
bool PeerAllowed(const asio::ip::address& peer);

// A host name a client may ask for: not empty, at most 255 bytes, printable
// ASCII only, and none of ' ', ':', '[', ']', '/', '\'. Address literals are
// not names.
bool IsHostName(std::string_view name);

// ASCII lower case.
std::string LowerAscii(std::string_view s);

// A destination as a client named it.
struct Target {
  // Lower-case name, or an address literal in its canonical text.
  std::string host;
  std::uint16_t port = 0;
  // Set when the client gave an address (or a name that is an address literal).
  std::optional<asio::ip::address> ip;
  std::string Port() const { return std::to_string(port); }
};

enum class ParseStatus { ok, needMore, bad };

// SOCKS5 greeting: 05 N method×N.
struct Socks5Greeting {
  ParseStatus status = ParseStatus::needMore;
  // needMore: the total length needed so far; ok: the greeting's length.
  std::size_t size = 2;
};
Socks5Greeting ParseSocks5Greeting(std::span<const std::uint8_t> in);

// SOCKS5 request: VER CMD RSV ATYP ADDR PORT. The version and reserved bytes
// are not checked.
struct Socks5Request {
  ParseStatus status = ParseStatus::needMore;
  // needMore: the total length needed so far (never more than the request
  // needs, so a reader that reads exactly this much leaves what follows the
  // request unread); ok: the request's length.
  std::size_t size = 4;
  std::uint8_t command = 0;
  // ATYP, address and port exactly as received (the reply's bound address).
  std::span<const std::uint8_t> addressPart;
  Target target;
  // bad: why.
  const char* error = "";
};
Socks5Request ParseSocks5Request(std::span<const std::uint8_t> in);

inline constexpr std::uint8_t kSocksVersion = 5;
inline constexpr std::uint8_t kSocksConnect = 1;

// An HTTP proxy request head: CONNECT host:port, or an absolute-form request
// (http://host[:port]/path) that is forwarded in origin form.
struct HttpProxyRequest {
  ParseStatus status = ParseStatus::needMore;
  // ok: the length of the head in the input.
  std::size_t headSize = 0;
  bool connect = false;
  Target target;
  // Absolute form: the head to send to the origin (origin-form target, Host
  // from the URL, hop-by-hop fields removed, "Connection: close").
  std::string forward;
  // Absolute form: body bytes that follow the head.
  std::uint64_t contentLength = 0;
  // bad: the status line to answer with ("400 Bad Request", ...).
  std::string error;
};
// Heads longer than this are refused.
inline constexpr std::size_t kMaxHttpHead = 64 * 1024;
HttpProxyRequest ParseHttpProxyRequest(std::string_view in);

}  // namespace proxy
