// Reading one HTTP/1.1 response out of the bytes of a connection: Beast's
// parser under the transport's limits, interim answers (1xx other than 101)
// dropped, a streamed body handed to its sink as it arrives. No I/O: the
// exchange reads into Room() and reports what arrived with Filled(). Only
// the HTTP/1.1 transport and its tests include this.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <system_error>

#include "tls/http.h"

namespace tlsconn {

class H1ResponseReader {
 public:
  // `head`: the answer to a HEAD request, which has no body. The sink, when
  // set, takes the body instead of the response and keeps its own bound.
  H1ResponseReader(const TransportLimits& limits, bool head, const BodySink& sink);

  // Parses what is buffered. True once the final answer is complete; false
  // when more bytes are needed or on a failure, then in `ec`: the sink's
  // error, Errc::body_too_large or Errc::protocol.
  bool Parse(std::error_code& ec);
  // Where the next read goes.
  boost::asio::mutable_buffer Room();
  void Filled(std::size_t n);
  // The connection ended after some bytes: none when that completes the
  // final answer (a body that runs to the end of the connection), else the
  // sink's error or Errc::protocol.
  std::error_code Eof();

  // The final answer once complete, and whether its connection may carry
  // another request.
  HttpResponse Take(bool& keepAlive);

 private:
  using Parser = boost::beast::http::response_parser<boost::beast::http::string_body>;
  void fresh();
  std::error_code drain();

  const TransportLimits limits_;
  const bool head_;
  const BodySink& sink_;
  std::optional<Parser> parser_;
  boost::beast::flat_buffer buf_;
};

}  // namespace tlsconn
