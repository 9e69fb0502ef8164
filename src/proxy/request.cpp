/*
 * Parses what clients send to the proxy ports: SOCKS5 greetings, requests and username/password
 * messages from raw bytes, and HTTP proxy request heads. It also checks peers and destinations and
 * compares credentials. The SOCKS5 parsers keep no state: each takes the bytes received so far and
 * returns bad, ok with the size consumed, or an incomplete result with the size known so far.
 * HttpHeadParser gathers text across Put calls, finds the empty line that ends the head, and
 * parses the head once with Beast. requestOf then turns it into a target and, for plain HTTP, an
 * origin-form head to forward, without hop-by-hop fields and with Connection: close. TakeRest
 * returns the bytes past the head.
 */
#include "proxy/request.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <charconv>
#include <limits>
#include <set>

#include "core/address.h"
#include "util/crypto.h"

namespace proxy {
namespace {

namespace http = boost::beast::http;

// The canonical text: dotted quad for IPv4 and IPv4-mapped, RFC 5952 for IPv6.
std::string ipText(const asio::ip::address& ip) { return core::Unmapped(ip).to_string(); }

// Refuses empty text, more than five digits, any sign or trailing character, 0 and values above
// 65535; "08080" gives 8080.
bool parsePort(std::string_view text, std::uint16_t& port) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || text.size() > 5 || ec != std::errc() || p != text.data() + text.size() ||
      v == 0 || v > 65535) {
    return false;
  }
  port = static_cast<std::uint16_t>(v);
  return true;
}

// A host as written in an HTTP authority or CONNECT target: a name, an IPv4
// literal, or an IPv6 literal in brackets.
bool makeTarget(std::string_view host, bool bracketed, Target& t) {
  if (auto ip = core::ParseIp(host)) {
    // An unbracketed IPv6 literal is refused unless it is IPv4-mapped; the stored address and its
    // text are unmapped.
    if (ip->is_v6() && !ip->to_v6().is_v4_mapped() && !bracketed) return false;
    t.ip = core::Unmapped(*ip);
    t.host = ipText(*ip);
    return true;
  }
  // Brackets must hold an IP literal, so "[example]" is refused; names are stored lowercase.
  if (bracketed || !IsHostName(host)) return false;
  t.host = LowerAscii(host);
  return true;
}

// "host:port", "[v6]:port", or with defaultPort > 0 also "host", "[v6]".
bool parseAuthority(std::string_view a, std::uint16_t defaultPort, Target& t) {
  std::string_view host, port;
  bool bracketed = false;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = a.substr(1, close - 1);
    bracketed = true;
    auto rest = a.substr(close + 1);
    if (!rest.empty()) {
      // Anything after the closing bracket other than ":port" is refused, as in "[::1]x".
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // The last colon splits host and port, and the host may contain no other colon, so an
    // unbracketed "::1:80" is refused.
    auto colon = a.rfind(':');
    if (colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
      if (host.find(':') != std::string_view::npos) return false;
    } else {
      host = a;
    }
  }
  if (port.empty()) {
    // CONNECT passes 0, so its port is required; absolute URLs pass 80, so "example.com" gives
    // port 80.
    if (defaultPort == 0) return false;
    t.port = defaultPort;
  } else if (!parsePort(port, t.port)) {
    return false;
  }
  return makeTarget(host, bracketed, t);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The status line text is carried in error, such as "431 Request Header Fields Too Large".
HttpProxyRequest bad(std::string status) {
  HttpProxyRequest r;
  r.status = ParseStatus::bad;
  r.error = std::move(status);
  return r;
}

// Fields that belong to one connection and are not forwarded.
const std::set<std::string, std::less<>>& hopByHop() {
  // The transparent comparator lets callers look up without building a std::string; entries are
  // lowercase, so callers lowercase names first.
  static const std::set<std::string, std::less<>> s = {"connection",
                                                       "keep-alive",
                                                       "proxy-connection",
                                                       "proxy-authorization",
                                                       "proxy-authenticate",
                                                       "te",
                                                       "trailer",
                                                       "transfer-encoding",
                                                       "upgrade"};
  return s;
}

}  // namespace

bool PeerAllowed(const asio::ip::address& peer) {
  auto ip = core::Unmapped(peer);
  // Accepted: loopback, unspecified, IPv4 10/8, 172.16/12 (the mask keeps second bytes 16 to 31)
  // and 192.168/16, and IPv6 fc00::/7.
  if (ip.is_loopback() || ip.is_unspecified()) return true;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return (ip.to_v6().to_bytes()[0] & 0xFE) == 0xFC;
}

bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (unsigned char c : name) {
    // Refuses control bytes, space, DEL and non-ASCII; any other printable byte is accepted except
    // the separators below, and dots and label lengths are not checked.
    if (c <= 0x20 || c >= 0x7F) return false;
    if (c == ':' || c == '[' || c == ']' || c == '/' || c == '\\') return false;
  }
  return true;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Socks5Greeting ParseSocks5Greeting(std::span<const std::uint8_t> in) {
  Socks5Greeting g;
  // The version is checked as soon as one byte has arrived; the size is 2 plus the method count,
  // so 05 02 00 02 gives 4.
  if (in.size() >= 1 && in[0] != kSocksVersion) {
    g.status = ParseStatus::bad;
    return g;
  }
  if (in.size() < 2) return g;
  g.size = 2 + std::size_t{in[1]};
  g.status = in.size() >= g.size ? ParseStatus::ok : ParseStatus::needMore;
  return g;
}

Socks5Request ParseSocks5Request(std::span<const std::uint8_t> in) {
  Socks5Request r;
  auto fail = [&r](const char* why) {
    r.status = ParseStatus::bad;
    r.error = why;
    return r;
  };
  // Fewer than 4 bytes returns with the default status and size.
  if (in.size() < 4) return r;
  r.command = in[1];
  std::size_t addrLen = 0;
  switch (in[3]) {
    case 1: addrLen = 4; break;
    case 4: addrLen = 16; break;
    case 3:
      if (in.size() < 5) {
        // A name needs its length byte before the full size is known.
        r.size = 5;
        return r;
      }
      addrLen = 1 + std::size_t{in[4]};
      break;
    default: return fail("address type");
  }
  // The size is version, command, reserved and type bytes, the address and a big-endian port; an
  // 11-byte name gives addrLen 12 and size 18.
  r.size = 4 + addrLen + 2;
  if (in.size() < r.size) return r;
  // Covers the address type byte through the port.
  r.addressPart = in.subspan(3, 1 + addrLen + 2);
  const std::uint8_t* addr = in.data() + 4;
  r.target.port = static_cast<std::uint16_t>((in[4 + addrLen] << 8) | in[4 + addrLen + 1]);
  if (in[3] == 1) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(addr, 4, b.begin());
    r.target.ip = asio::ip::address_v4(b);
  } else if (in[3] == 4) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(addr, 16, b.begin());
    r.target.ip = core::Unmapped(asio::ip::address_v6(b));
  } else {
    std::string_view name(reinterpret_cast<const char*>(addr + 1), addrLen - 1);
    // A name that reads as an IP literal becomes an IP target.
    if (auto ip = core::ParseIp(name)) {
      r.target.ip = core::Unmapped(*ip);
    } else if (IsHostName(name)) {
      r.target.host = LowerAscii(name);
    } else {
      return fail("host name");
    }
  }
  // Every IP target also gets its canonical text as the host.
  if (r.target.ip) r.target.host = ipText(*r.target.ip);
  r.status = ParseStatus::ok;
  return r;
}

namespace {

using HeadParser = http::request_parser<http::empty_body>;

// Puts a head into a new parser; the bytes taken.
std::size_t parseHead(HeadParser& parser, std::string_view head, boost::beast::error_code& ec) {
  parser.header_limit(static_cast<std::uint32_t>(kMaxHttpHead));
  // Not eager, so put stops once the header is done and leaves the body alone.
  parser.eager(false);
  // The body is relayed, not parsed: any length.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  return parser.put(asio::buffer(head.data(), head.size()), ec);
}

// The request of a complete head of `used` bytes.
HttpProxyRequest requestOf(const HeadParser& parser, std::size_t used) {
  HttpProxyRequest r;
  r.headSize = used;
  const auto& req = parser.get();
  // Kept for the caller's authentication.
  if (auto it = req.find(http::field::proxy_authorization); it != req.end()) {
    r.proxyAuthorization.emplace(it->value().data(), it->value().size());
  }
  std::string_view target(req.target().data(), req.target().size());

  if (req.method() == http::verb::connect) {
    r.connect = true;
    // A CONNECT target must be an authority with a port.
    if (!parseAuthority(target, 0, r.target)) return bad("400 Bad Request");
    r.status = ParseStatus::ok;
    return r;
  }

  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !iequals(target.substr(0, kScheme.size()), kScheme)) {
    return bad("400 Bad Request");
  }
  auto rest = target.substr(kScheme.size());
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  // Userinfo in the authority is refused.
  if (authority.find('@') != std::string_view::npos) return bad("400 Bad Request");
  if (!parseAuthority(authority, 80, r.target)) return bad("400 Bad Request");
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);

  // The request's body must end where the next request would begin.
  if (parser.chunked() || req.find(http::field::transfer_encoding) != req.end()) {
    return bad("411 Length Required");
  }
  if (auto len = parser.content_length()) r.contentLength = *len;

  // Fields that the Connection field names are hop-by-hop too.
  std::set<std::string, std::less<>> dropped;
  for (const auto& f : req) {
    if (!iequals(f.name_string(), "connection") && !iequals(f.name_string(), "proxy-connection")) {
      continue;
    }
    std::string_view v(f.value().data(), f.value().size());
    while (!v.empty()) {
      auto comma = v.find(',');
      auto token = v.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      if (!token.empty()) dropped.insert(LowerAscii(token));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }

  std::string& out = r.forward;
  out.reserve(used + 64);
  out.append(req.method_string().data(), req.method_string().size());
  out += ' ';
  if (path.empty() || path.front() != '/') out += '/';
  out.append(path);
  // Version 1.0 stays 1.0; any other version is forwarded as HTTP/1.1.
  out += req.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  // The authority from the target becomes the only Host field, with its case as written; any Host
  // fields sent are dropped below.
  out += "Host: ";
  out += authority;
  out += "\r\n";
  for (const auto& f : req) {
    auto name = LowerAscii(f.name_string());
    if (name == "host" || hopByHop().count(name) || dropped.count(name)) continue;
    out.append(f.name_string().data(), f.name_string().size());
    out += ": ";
    out.append(f.value().data(), f.value().size());
    out += "\r\n";
  }
  // Close makes the upstream end after its response.
  out += "Connection: close\r\n\r\n";
  r.status = ParseStatus::ok;
  return r;
}

}  // namespace

struct HttpHeadParser::State {
  // Everything put so far.
  std::string buf;
  // buf[0, scanned) holds no end of a head.
  std::size_t scanned = 0;
  // The size of the unfinished head when it was last checked.
  std::size_t checked = 0;
  // The head's length once found.
  std::size_t headSize = 0;
  std::optional<HttpProxyRequest> done;
};

HttpHeadParser::HttpHeadParser() : s_(std::make_unique<State>()) {}

HttpHeadParser::~HttpHeadParser() = default;

HttpProxyRequest HttpHeadParser::Put(std::string_view more) {
  State& s = *s_;
  // Once a result exists, every later call returns it again and ignores new bytes.
  if (s.done) return *s.done;
  s.buf.append(more);
  // The head ends with an empty line: a line feed followed by another, with
  // or without a carriage return between. Bare line feeds are the parser's
  // to refuse; finding them here ends a head that can never be complete.
  std::size_t end = 0;
  // Scanning resumes where the last call stopped, and the lookback of two bytes finds an end split
  // across calls, as "\r\n\r" then "\n". Starting at 1 keeps i - 1 in range.
  for (std::size_t i = std::max<std::size_t>(s.scanned, 1); i < s.buf.size(); ++i) {
    if (s.buf[i] != '\n') continue;
    // Matches "\n\n" and "\n\r\n", so "\r\n\r\n" ends at its last line feed.
    if (s.buf[i - 1] == '\n' || (s.buf[i - 1] == '\r' && i >= 2 && s.buf[i - 2] == '\n')) {
      end = i + 1;
      break;
    }
  }
  if (end == 0) {
    s.scanned = s.buf.size();
    if (s.buf.size() >= kMaxHttpHead) {
      s.done = bad("431 Request Header Fields Too Large");
      return *s.done;
    }
    // What is not HTTP is refused before its end would come: the unfinished
    // head is checked each time it has doubled, which keeps the whole cost
    // linear. An error in a part is the error of the whole.
    if (s.buf.size() >= 2 * s.checked) {
      s.checked = s.buf.size();
      HeadParser parser;
      boost::beast::error_code ec;
      parseHead(parser, s.buf, ec);
      // need_more and header_limit are expected in an unfinished head; any other error gets 400.
      if (ec && ec != http::error::need_more && ec != http::error::header_limit) {
        s.done = bad("400 Bad Request");
        return *s.done;
      }
    }
    return {};
  }
  // An end found beyond the limit is too large too.
  if (end > kMaxHttpHead) {
    s.done = bad("431 Request Header Fields Too Large");
    return *s.done;
  }
  // The head is parsed once, whole.
  HeadParser parser;
  boost::beast::error_code ec;
  std::size_t used = parseHead(parser, std::string_view(s.buf).substr(0, end), ec);
  // The parser must take exactly the bytes up to the end found; anything else gets 400.
  if (ec || !parser.is_header_done() || used != end) {
    s.done = bad("400 Bad Request");
  } else {
    // headSize is set only on success, so TakeRest returns nothing after a failure.
    s.headSize = end;
    s.done = requestOf(parser, used);
  }
  return *s.done;
}

std::string HttpHeadParser::TakeRest() {
  std::string rest;
  if (s_->headSize > 0) rest = s_->buf.substr(s_->headSize);
  // The swap frees the buffer's memory, not just its contents.
  std::string().swap(s_->buf);
  return rest;
}

// Bytes after a complete head are dropped here; an incomplete head returns the default result.
HttpProxyRequest ParseHttpProxyRequest(std::string_view in) {
  HttpHeadParser p;
  return p.Put(in);
}

bool IsLocalDestination(const asio::ip::address& ip, std::span<const asio::ip::address> own) {
  auto a = core::Unmapped(ip);
  // Local means loopback, unspecified, IPv4 0/8, or equal to one of own after unmapping.
  if (a.is_loopback() || a.is_unspecified()) return true;
  if (a.is_v4() && a.to_v4().to_bytes()[0] == 0) return true;
  for (const auto& o : own) {
    auto u = core::Unmapped(o);
    if (u.is_v4() != a.is_v4()) continue;
    // IPv6 is compared by bytes, so scope ids are ignored.
    if (a.is_v4() ? u.to_v4() == a.to_v4() : u.to_v6().to_bytes() == a.to_v6().to_bytes()) {
      return true;
    }
  }
  return false;
}

PeerPolicy ClassifyPeer(const asio::ip::address& peer, std::span<const asio::ip::address> own,
                        bool credentials) {
  const bool loopback = core::Unmapped(peer).is_loopback();
  // allowed and onMachine are computed independently; authentication is asked only when
  // credentials are set and the peer is not loopback.
  return {.allowed = PeerAllowed(peer),
          .onMachine = IsLocalDestination(peer, own),
          .authenticate = credentials && !loopback};
}

bool Socks5Offers(std::span<const std::uint8_t> greeting, std::uint8_t method) {
  if (greeting.size() < 2) return false;
  // The method count is clamped to the bytes present, so a short greeting is checked on what it
  // holds.
  auto methods = greeting.subspan(2, std::min<std::size_t>(greeting[1], greeting.size() - 2));
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

Socks5UserPass ParseSocks5UserPass(std::span<const std::uint8_t> in) {
  Socks5UserPass u;
  if (in.size() >= 1 && in[0] != kUserPassVersion) {
    u.status = ParseStatus::bad;
    return u;
  }
  if (in.size() < 2) return u;
  const std::size_t ulen = in[1];
  // The size grows as the lengths become known: user "bob" with password "pw" first needs 6 bytes,
  // then 8.
  u.size = 2 + ulen + 1;
  if (in.size() < u.size) return u;
  const std::size_t plen = in[2 + ulen];
  u.size += plen;
  if (in.size() < u.size) return u;
  auto text = [&](std::size_t at, std::size_t len) {
    return std::string_view(reinterpret_cast<const char*>(in.data()) + at, len);
  };
  u.user = text(2, ulen);
  u.password = text(3 + ulen, plen);
  u.status = ParseStatus::ok;
  return u;
}

bool CredentialsMatch(std::string_view user, std::string_view password,
                      const ProxyCredentials& want) {
  // Digests have one length whatever was offered, so the comparison takes
  // the same time wherever the texts differ.
  auto digest = [](std::string_view s) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> d;
    SHA256(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), d.data());
    return d;
  };
  auto u1 = digest(user), u2 = digest(want.user);
  auto p1 = digest(password), p2 = digest(want.password);
  const int userDiffers = CRYPTO_memcmp(u1.data(), u2.data(), u1.size());
  const int passwordDiffers = CRYPTO_memcmp(p1.data(), p2.data(), p1.size());
  const bool configured = !want.user.empty() && !want.password.empty();
  // Bitwise & evaluates every part; an empty configured user or password never matches.
  return configured & (userDiffers == 0) & (passwordDiffers == 0);
}

std::optional<std::pair<std::string, std::string>> ParseBasicCredentials(std::string_view value) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  value = trim(value);
  constexpr std::string_view kBasic = "basic";
  // The scheme "basic", in any case, must be followed by a space or tab.
  if (value.size() <= kBasic.size() || !iequals(value.substr(0, kBasic.size()), kBasic) ||
      (value[kBasic.size()] != ' ' && value[kBasic.size()] != '\t')) {
    return std::nullopt;
  }
  util::Bytes decoded;
  if (!util::Base64Decode(trim(value.substr(kBasic.size())), decoded)) return std::nullopt;
  std::string text(decoded.begin(), decoded.end());
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // The split is at the first colon, so "user:pa:ss" gives password "pa:ss" and "user:" gives an
  // empty one.
  return std::make_pair(text.substr(0, colon), text.substr(colon + 1));
}

}  // namespace proxy
