#include "tls/h1_response.h"

#include <boost/beast/http/error.hpp>

#include "tls/error.h"

namespace tlsconn {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t kReadChunk = 32 * 1024;

}  // namespace

H1ResponseReader::H1ResponseReader(const TransportLimits& limits, bool head, const BodySink& sink)
    : limits_(limits), head_(head), sink_(sink) {
  fresh();
}

// Interim answers precede the final one on the same connection: each gets a
// parser of its own and is dropped.
void H1ResponseReader::fresh() {
  parser_.emplace();
  parser_->eager(true);
  parser_->header_limit(limits_.MaxHeader);
  if (sink_) {
    parser_->body_limit(boost::none);
  } else {
    parser_->body_limit(limits_.MaxBody);
  }
  if (head_) parser_->skip(true);
}

// A streamed body leaves the parser as it arrives. Interim answers carry none.
std::error_code H1ResponseReader::drain() {
  if (!sink_ || !parser_->is_header_done()) return {};
  const unsigned status = parser_->get().result_int();
  auto& body = parser_->get().body();
  if (status < 200 || body.empty()) return {};
  std::error_code ec = sink_(static_cast<int>(status), body);
  body.clear();
  return ec;
}

bool H1ResponseReader::Parse(std::error_code& ec) {
  for (;;) {
    if (parser_->is_done()) {
      unsigned status = parser_->get().result_int();
      if (status >= 200 || status == 101) return true;
      fresh();
    }
    if (buf_.size() == 0) return false;
    boost::system::error_code pec;
    std::size_t used = parser_->put(buf_.data(), pec);
    buf_.consume(used);
    if (pec == http::error::need_more) pec = {};
    if (pec == http::error::body_limit) {
      ec = Errc::body_too_large;
      return false;
    }
    if (pec) {
      ec = Errc::protocol;
      return false;
    }
    if ((ec = drain())) return false;
    // What the parser leaves unread is a chunk's size line or the trailer,
    // which Beast 1.81 lets grow without end: no more of it than a head.
    if (!parser_->is_done() && buf_.size() > limits_.MaxHeader) {
      ec = Errc::protocol;
      return false;
    }
    if (!parser_->is_done() && used == 0) return false;
  }
}

boost::asio::mutable_buffer H1ResponseReader::Room() { return buf_.prepare(kReadChunk); }

void H1ResponseReader::Filled(std::size_t n) { buf_.commit(n); }

std::error_code H1ResponseReader::Eof() {
  // Right after an interim answer the parser has nothing, and Beast's parser
  // must not be told of an end before its first byte.
  if (!parser_->got_some()) return Errc::protocol;
  boost::system::error_code pec;
  parser_->put_eof(pec);
  if (!pec && parser_->is_done() && parser_->get().result_int() >= 200) return drain();
  return Errc::protocol;
}

HttpResponse H1ResponseReader::Take(bool& keepAlive) {
  auto msg = parser_->release();
  HttpResponse resp;
  resp.StatusCode = static_cast<int>(msg.result_int());
  for (const auto& f : msg)
    resp.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  resp.Body = std::move(msg.body());
  keepAlive = msg.keep_alive() && !msg.need_eof();
  return resp;
}

}  // namespace tlsconn
