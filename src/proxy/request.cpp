#include "proxy/request.h"

#include <algorithm>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <charconv>
#include <limits>
#include <set>

#include "core/address.h"

namespace proxy {
namespace {

namespace http = boost::beast::http;

// The canonical text: dotted quad for IPv4 and IPv4-mapped, RFC 5952 for IPv6.
std::string ipText(const asio::ip::address& ip) { return core::Unmapped(ip).to_string(); }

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
    if (ip->is_v6() && !ip->to_v6().is_v4_mapped() && !bracketed) return false;
    t.ip = core::Unmapped(*ip);
    t.host = ipText(*ip);
    return true;
  }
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
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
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

HttpProxyRequest bad(std::string status) {
  HttpProxyRequest r;
  r.status = ParseStatus::bad;
  r.error = std::move(status);
  return r;
}

// Fields that belong to one connection and are not forwarded.
const std::set<std::string, std::less<>>& hopByHop() {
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
  if (in.size() < 4) return r;
  r.command = in[1];
  std::size_t addrLen = 0;
  switch (in[3]) {
    case 1: addrLen = 4; break;
    case 4: addrLen = 16; break;
    case 3:
      if (in.size() < 5) {
        r.size = 5;
        return r;
      }
      addrLen = 1 + std::size_t{in[4]};
      break;
    default: return fail("address type");
  }
  r.size = 4 + addrLen + 2;
  if (in.size() < r.size) return r;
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
    if (auto ip = core::ParseIp(name)) {
      r.target.ip = core::Unmapped(*ip);
    } else if (IsHostName(name)) {
      r.target.host = LowerAscii(name);
    } else {
      return fail("host name");
    }
  }
  if (r.target.ip) r.target.host = ipText(*r.target.ip);
  r.status = ParseStatus::ok;
  return r;
}

HttpProxyRequest ParseHttpProxyRequest(std::string_view in) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHttpHead));
  parser.eager(false);
  // The body is relayed, not parsed: any length.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::beast::error_code ec;
  std::size_t used = parser.put(asio::buffer(in.data(), in.size()), ec);
  if (ec == http::error::need_more) {
    if (in.size() >= kMaxHttpHead) return bad("431 Request Header Fields Too Large");
    return {};
  }
  if (ec == http::error::header_limit) return bad("431 Request Header Fields Too Large");
  if (ec || !parser.is_header_done()) return bad("400 Bad Request");

  HttpProxyRequest r;
  r.headSize = used;
  const auto& req = parser.get();
  std::string_view target(req.target().data(), req.target().size());

  if (req.method() == http::verb::connect) {
    r.connect = true;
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
  out += req.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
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
  out += "Connection: close\r\n\r\n";
  r.status = ParseStatus::ok;
  return r;
}

}  // namespace proxy
