// Request heads as a browser (or anything else) sends them to the local relay.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>

#include "service/web.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  // The relay's limits.
  parser.header_limit(64 * 1024);
  parser.body_limit(16 << 20);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec && ec != http::error::need_more) return 0;
  // As async_read does: end of stream only after some bytes, before the end.
  if (parser.got_some() && !parser.is_done()) parser.put_eof(ec);
  if (!parser.is_header_done()) return 0;
  const auto& req = parser.get();
  for (const auto& f : req) {
    auto key = service::CanonicalHeaderKey(f.name_string());
    if (key.size() != f.name_string().size()) __builtin_trap();
  }
  return 0;
}
