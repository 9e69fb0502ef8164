// Responses as any server may send them to the HTTP/1.1 transport, arriving
// in pieces of any size: for GET and HEAD, with the body kept or streamed to
// a sink, under the transport's limits or tight ones. The reader always ends
// (an answer or an error), never keeps a body past its limit, and hands a
// sink no more than the server sent.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>

#include "tls/error.h"
#include "tls/h1_response.h"

// Boost's assertions, on in this build (BOOST_ENABLE_ASSERT_HANDLER), end the
// run as assert() would, but for one: Beast 1.81's chunk parser asserts 5
// bytes where an empty chunked body may have given it 4 ("0\r\n" and one
// more byte; Beast corrected the assertion later) and reads them correctly.
namespace boost {
void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::string_view(expr) == "n >= 5" &&
      std::string_view(function).find("parse_chunk_header") != std::string_view::npos) {
    return;
  }
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}
void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}
}  // namespace boost

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte: bit 0 HEAD, bit 1 a sink, bit 2 a sink that fails after
  // 100 bytes, bit 3 tight limits, bits 4-7 how the bytes are cut.
  const std::uint8_t opt = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool head = (opt & 1) != 0;
  tlsconn::TransportLimits limits;
  if ((opt & 8) != 0) {
    limits.MaxBody = 64;
    limits.MaxHeader = 256;
  }
  std::size_t sunk = 0;
  tlsconn::BodySink sink;
  if ((opt & 2) != 0) {
    const bool failing = (opt & 4) != 0;
    sink = [&sunk, failing](int status, std::string_view piece) -> std::error_code {
      if (status < 200 || piece.empty()) std::abort();
      sunk += piece.size();
      if (failing && sunk > 100) return std::make_error_code(std::errc::no_buffer_space);
      return {};
    };
  }
  std::minstd_rand rng(opt | 1u);
  const std::size_t maxRead = (opt >> 4) == 0 ? rest.size() + 1 : (opt >> 4);

  tlsconn::H1ResponseReader reader(limits, head, sink);
  bool gotBytes = false;
  bool complete = false;
  for (;;) {
    std::error_code ec;
    if (reader.Parse(ec)) {
      complete = true;
      break;
    }
    if (ec) return 0;
    if (rest.empty()) {
      // The connection ends.
      if (!gotBytes || reader.Eof()) return 0;
      complete = true;
      break;
    }
    auto room = reader.Room();
    std::size_t n = std::min({room.size(), rest.size(), 1 + rng() % maxRead});
    std::memcpy(room.data(), rest.data(), n);
    rest.remove_prefix(n);
    reader.Filled(n);
    gotBytes = true;
  }
  if (!complete) return 0;
  bool keepAlive = false;
  auto resp = reader.Take(keepAlive);
  if (resp.StatusCode < 200 && resp.StatusCode != 101) std::abort();
  if (!sink && resp.Body.size() > limits.MaxBody) std::abort();
  if (sunk > size || (sink && !resp.Body.empty())) std::abort();
  if (head && !resp.Body.empty()) std::abort();
  return 0;
}
