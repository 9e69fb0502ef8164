// How a response is read when the connection ends (only a body that runs to
// the end of the connection is complete; anything else fails, never asserts),
// and what the reader holds of a chunked body.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tls/error.h"
#include "tls/h1_response.h"

namespace {

using namespace tlsconn;

TEST(H1ResponseReader, EndOfConnection) {
  struct Case {
    const char* name;
    std::string sent;
    std::error_code want;
    int status;
    std::string body;
  } cases[] = {
      {"body until the end", "HTTP/1.1 200 OK\r\n\r\nabc", {}, 200, "abc"},
      {"interim answer, then the end", "HTTP/1.1 100 Continue\r\n\r\n", Errc::protocol, 0, ""},
      {"two interim answers, then the end",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n",
       Errc::protocol, 0, ""},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", Errc::protocol, 0, ""},
      {"body shorter than declared", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
       Errc::protocol, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodySink none;
    H1ResponseReader reader({}, false, none);
    auto room = reader.Room();
    ASSERT_GE(room.size(), c.sent.size());
    std::memcpy(room.data(), c.sent.data(), c.sent.size());
    reader.Filled(c.sent.size());
    std::error_code ec;
    ASSERT_FALSE(reader.Parse(ec));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(reader.Eof(), c.want);
    if (c.want) continue;
    bool keepAlive = true;
    auto resp = reader.Take(keepAlive);
    EXPECT_EQ(resp.StatusCode, c.status);
    EXPECT_EQ(resp.Body, c.body);
    EXPECT_FALSE(keepAlive);
  }
}

// A chunk's size line and the trailer stay unread until they end: a server
// that never ends them must not make the reader hold more than a head.
TEST(H1ResponseReader, UnendedChunkLinesAreBounded) {
  struct Case {
    const char* name;
    std::string start;
  } cases[] = {
      {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;x="},
      {"trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: "},
  };
  for (bool streamed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ""));
      BodySink sink;
      if (streamed) sink = [](int, std::string_view) { return std::error_code(); };
      H1ResponseReader reader({.MaxBody = 1 << 20, .MaxHeader = 4096}, false, sink);
      std::string piece = c.start;
      std::size_t total = 0;
      std::error_code ec;
      for (; !ec && total < 100000; total += piece.size(), piece.assign(1000, 'a')) {
        auto room = reader.Room();
        std::memcpy(room.data(), piece.data(), piece.size());
        reader.Filled(piece.size());
        ASSERT_FALSE(reader.Parse(ec));
      }
      EXPECT_EQ(ec, Errc::protocol);
    }
  }
}

}  // namespace
