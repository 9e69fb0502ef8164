// conns: the running client's live connections over its page server, with
// the page key and address the client leaves in its data folder (page.key,
// page.addr; this user's files, mode 0600). Lists one JSON line per
// connection, or closes one (its application sees a reset).
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <iostream>

#include "core/address.h"
#include "util/json_file.h"
#include "vxdiag.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Only trailing line feeds, carriage returns and spaces are removed, so "ab12\r\n" becomes "ab12"
// while leading whitespace stays.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Accepts 1 to 128 hex digits in either case. "AbC0" passes, while "" and "xyz" fail.
bool isHexKey(const std::string& k) {
  if (k.empty() || k.size() > 128) return false;
  for (char c : k) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// "host:port" of a loopback address only: the key never leaves the machine.
bool parseLoopback(const std::string& text, asio::ip::tcp::endpoint& ep) {
  // Splitting at the last colon lets "[::1]:8080" give host "[::1]", and the brackets are then
  // stripped to "::1".
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto ip = core::ParseIp(host);
  unsigned port = 0;
  auto p = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // The port text must be consumed entirely and lie in 1..65535. "80x", "0" and "70000" are all
  // rejected.
  if (!ip || !core::Unmapped(*ip).is_loopback() || ec != std::errc{} ||
      end != p.data() + p.size() || port == 0 || port > 65535) {
    return false;
  }
  ep = {*ip, static_cast<unsigned short>(port)};
  return true;
}

// The key and address come from files in the data directory and are checked before any connection
// is made. One HTTP/1.1 request then goes out, a GET for the list or a POST to close a connection,
// and the key travels as a cookie.
int conns(const std::vector<std::string>& args) {
  vxdiag::Options opt(args);
  auto dir = opt.Get("data-dir");
  if (!dir || !opt.Positional().empty()) {
    return vxdiag::Fail("usage: vxdiag conns --data-dir DIR [--close ID]");
  }
  std::string key, addr;
  // A true return from ReadFile means the read failed, and a failure on either file stops the
  // command.
  if (util::ReadFile(*dir + "/page.key", key) || util::ReadFile(*dir + "/page.addr", addr)) {
    return vxdiag::Fail("no page.key and page.addr in " + *dir + " (is the client running?)");
  }
  key = trimmed(key);
  addr = trimmed(addr);
  asio::ip::tcp::endpoint ep;
  if (!isHexKey(key)) return vxdiag::Fail("page.key is not a page key");
  if (!parseLoopback(addr, ep)) return vxdiag::Fail("page.addr is not a loopback address");

  std::string target = "/api/conns";
  http::verb verb = http::verb::get;
  std::string closeId;
  if (auto id = opt.Get("close")) {
    std::uint64_t n = 0;
    // The id must be entirely decimal digits that fit in 64 bits, so "12a" and "-1" are rejected.
    // Re-formatting it means "007" is sent as "7".
    auto [end, ec] = std::from_chars(id->data(), id->data() + id->size(), n);
    if (ec != std::errc{} || end != id->data() + id->size()) return vxdiag::Fail("bad id " + *id);
    closeId = std::to_string(n);
    target = "/api/conns/close?id=" + closeId;
    verb = http::verb::post;
  }

  asio::io_context io;
  beast::tcp_stream stream(io);
  // The deadline is set once and never renewed, so connect, write and read share the same 10
  // seconds.
  stream.expires_after(std::chrono::seconds(10));
  beast::error_code ec;
  stream.connect(ep, ec);
  if (ec) return vxdiag::Fail("connect " + addr + ": " + ec.message());
  // 11 is the HTTP version, 1.1.
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, addr);
  req.set(http::field::cookie, "vxk=" + key);
  req.prepare_payload();
  http::write(stream, req, ec);
  if (ec) return vxdiag::Fail("write: " + ec.message());
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // The body limit is raised well above Beast's default, so that a long connection list is read
  // whole rather than failing.
  parser.body_limit(512 * 1024 * 1024);
  http::read(stream, buf, parser, ec);
  if (ec) return vxdiag::Fail("read: " + ec.message());
  auto res = parser.release();
  // In close mode only status 200 counts as closed. The JSON line is printed either way, and any
  // other status gives exit code 1.
  if (!closeId.empty()) {
    bool closed = res.result() == http::status::ok;
    vxdiag::Emit(util::Json{{"ok", closed}, {"id", std::stoull(closeId)}, {"closed", closed}});
    return closed ? 0 : 1;
  }
  if (res.result() != http::status::ok) {
    return vxdiag::Fail("page server answered " + std::to_string(res.result_int()));
  }
  // The list body is passed to standard output as received, without being parsed.
  std::cout << res.body() << std::flush;
  return 0;
}
VXDIAG_COMMAND("conns", conns, "conns --data-dir DIR [--close ID]");

}  // namespace
