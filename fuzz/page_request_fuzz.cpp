// Requests to the page server from any local process or web page: the head
// as Beast reads it with the server's limits, then the checks of its Host,
// Origin and key. Only the right key, Host and Origin pass.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/page_server.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kKey = "0123456789abcdef0123456789abcdef";
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  std::string_view target, host, origin, cookie;
  http::request<http::string_body> req;
  if (parser.is_header_done()) {
    req = parser.release();
    target = req.target();
    host = req[http::field::host];
    origin = req[http::field::origin];
    cookie = req[http::field::cookie];
  } else {
    // The raw bytes as a target and cookie, too.
    target = cookie = std::string_view(reinterpret_cast<const char*>(data), size);
  }
  bool keyed = app::KeyAllowed(target, cookie, kKey);
  if (keyed && target.find(kKey) == std::string_view::npos &&
      cookie.find(kKey) == std::string_view::npos) {
    __builtin_trap();
  }
  if (app::KeyAllowed(target, cookie, "")) __builtin_trap();  // no key, no entry
  app::HostAllowed(host, "127.0.0.1", 8080);
  app::OriginAllowed(origin, "::1", 8080);
  app::PageUrl("127.0.0.1", 8080);
  return 0;
}
