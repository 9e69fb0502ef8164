// The local proxy's wire formats: SOCKS5 greetings, username/password
// sub-negotiations and requests, HTTP proxy request heads and Basic
// credentials, and the checks on who asks and for what. Pure functions over
// bytes, no I/O.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace proxy {

namespace asio = boost::asio;

// Whether a peer may use the proxy: loopback, unspecified and private
// addresses (10/8, 172.16/12, 192.168/16, fc00::/7); IPv4-mapped addresses
// are unmapped first.
bool PeerAllowed(const asio::ip::address& peer);

// Whether a client that is not on this machine is kept from `ip`: loopback
// (127.0.0.0/8, ::1), "this host" (0.0.0.0/8, ::) and `own`, this
// machine's interface addresses. IPv4-mapped addresses are unmapped first and
// IPv6 scopes are not compared. The same test tells whether a peer is on this
// machine.
bool IsLocalDestination(const asio::ip::address& ip, std::span<const asio::ip::address> own);

// What a client may do, by its address.
struct PeerPolicy {
  // PeerAllowed: served at all.
  bool allowed = false;
  // On this machine (loopback or one of `own`): reaches local addresses too.
  bool onMachine = false;
  // Credentials are configured and the client is not on loopback.
  bool authenticate = false;
};
PeerPolicy ClassifyPeer(const asio::ip::address& peer, std::span<const asio::ip::address> own,
                        bool credentials);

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

// Whether a complete greeting offers `method`.
bool Socks5Offers(std::span<const std::uint8_t> greeting, std::uint8_t method);

// Username/password sub-negotiation (RFC 1929): 01 ULEN UNAME PLEN PASSWD.
// Empty fields parse (some clients send an empty password); they never match
// configured credentials.
struct Socks5UserPass {
  ParseStatus status = ParseStatus::needMore;
  // needMore: the total length needed so far (never past the message);
  // ok: the message's length.
  std::size_t size = 2;
  // ok: views into the input.
  std::string_view user;
  std::string_view password;
};
Socks5UserPass ParseSocks5UserPass(std::span<const std::uint8_t> in);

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
inline constexpr std::uint8_t kSocksNoAuth = 0;
inline constexpr std::uint8_t kSocksUserPass = 2;
inline constexpr std::uint8_t kSocksNoAcceptable = 0xFF;
inline constexpr std::uint8_t kUserPassVersion = 1;
// Reply codes.
inline constexpr std::uint8_t kSocksSucceeded = 0;
inline constexpr std::uint8_t kSocksNotAllowed = 2;

// The credentials the proxy asks of clients that are not on loopback.
struct ProxyCredentials {
  std::string user;
  std::string password;
};
// Whether the offered pair is the wanted one, in time that does not depend
// on where they differ. Empty wanted credentials match nothing.
bool CredentialsMatch(std::string_view user, std::string_view password,
                      const ProxyCredentials& want);
// The user and password of a "Basic" Proxy-Authorization value, or nullopt.
std::optional<std::pair<std::string, std::string>> ParseBasicCredentials(std::string_view value);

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
  // The first Proxy-Authorization field's value, if any (never forwarded).
  std::optional<std::string> proxyAuthorization;
  // bad: the status line to answer with ("400 Bad Request", ...).
  std::string error;
};
// Heads longer than this are refused.
inline constexpr std::size_t kMaxHttpHead = 64 * 1024;

// Reads a request head as it arrives. Each Put looks only at the bytes it
// has not seen for the head's end (an empty line), and the head is parsed
// when its end is there; until then it is checked only each time it has
// doubled, so that what is not HTTP is refused early. A head sent a byte at
// a time costs about what it costs in one piece, and gives the same result
// however it is split. A head longer than kMaxHttpHead is refused as soon as
// that many bytes came without its end.
class HttpHeadParser {
 public:
  HttpHeadParser();
  ~HttpHeadParser();
  HttpHeadParser(const HttpHeadParser&) = delete;
  HttpHeadParser& operator=(const HttpHeadParser&) = delete;

  // The next bytes from the client. needMore until the head is complete;
  // then ok (headSize counts from the first byte put) or bad, and the same
  // result for every later call.
  HttpProxyRequest Put(std::string_view more);
  // After ok: the bytes put that follow the head.
  std::string TakeRest();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A whole head at once (and what follows it).
HttpProxyRequest ParseHttpProxyRequest(std::string_view in);

}  // namespace proxy
