#include <gtest/gtest.h>

#include <vector>

#include "proxy/request.h"

namespace {

using proxy::ParseStatus;
using Bytes = std::vector<std::uint8_t>;

const char* statusText(ParseStatus s) {
  switch (s) {
    case ParseStatus::ok: return "ok";
    case ParseStatus::needMore: return "needMore";
    default: return "bad";
  }
}

TEST(Access, PeersOnTheMachineAndThePrivateNetwork) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"0.0.0.0", true},
      {"192.168.1.20", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.254", true},
      {"172.32.0.1", false},
      {"172.15.0.1", false},
      {"203.0.113.5", false},
      {"8.8.8.8", false},
      {"::1", true},
      {"::", true},
      {"fc00::1", true},
      {"fdab::1", true},
      {"fe80::1", false},
      {"2001:db8::1", false},
      {"::ffff:192.168.1.2", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:172.32.0.1", false},
  };
  for (auto [text, allowed] : cases) {
    EXPECT_EQ(proxy::PeerAllowed(boost::asio::ip::make_address(text)), allowed) << text;
  }
}

TEST(HostName, NamesAndWhatIsNotOne) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"example.org", true},
      {"a-b_c.example", true},
      {"", false},
      {"with space", false},
      {"a:b", false},
      {"[::1]", false},
      {"a/b", false},
      {"a\\b", false},
      {"tab\there", false},
      {"line\nbreak", false},
      {"\x7f", false},
      {"caf\xc3\xa9", false},
      {std::string(256, 'a'), false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(proxy::IsHostName(name), ok) << name;
  EXPECT_FALSE(proxy::IsHostName(std::string("nul\0x", 5)));
}

TEST(Socks5, Greetings) {
  struct Case {
    Bytes in;
    const char* status;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {{}, "needMore", 2},     {{5}, "needMore", 2}, {{5, 1}, "needMore", 3}, {{5, 1, 0}, "ok", 3},
      {{5, 2, 0, 2}, "ok", 4}, {{5, 0}, "ok", 2},    {{4, 1, 0}, "bad", 2},   {{4}, "bad", 2},
  };
  for (const auto& c : cases) {
    auto g = proxy::ParseSocks5Greeting(c.in);
    EXPECT_STREQ(statusText(g.status), c.status) << testing::PrintToString(c.in);
    EXPECT_EQ(g.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Socks5, Requests) {
  struct Case {
    const char* name;
    Bytes in;
    const char* status;
    std::string host;
    std::uint16_t port;
    std::uint8_t command;
    bool hasIp;
  };
  auto name = [](std::string n, Bytes port) {
    Bytes b = {5, 1, 0, 3, static_cast<std::uint8_t>(n.size())};
    // Element by element: g++ 12 at -O2 misreads a range insert here as an
    // out-of-bounds copy.
    for (char c : n) b.push_back(static_cast<std::uint8_t>(c));
    for (std::uint8_t p : port) b.push_back(p);
    return b;
  };
  Bytes v6 = {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80};
  Bytes mapped = {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1, 1, 0xbb};
  const std::vector<Case> cases = {
      {"IPv4", {5, 1, 0, 1, 203, 0, 113, 5, 1, 0xbb}, "ok", "203.0.113.5", 443, 1, true},
      {"name, lower-cased", name("Sub.Example.ORG", {0, 80}), "ok", "sub.example.org", 80, 1,
       false},
      {"IPv6", v6, "ok", "2001:db8::1", 80, 1, true},
      {"IPv4-mapped IPv6 prints dotted", mapped, "ok", "192.0.2.1", 443, 1, true},
      {"a name that is an address literal", name("127.0.0.1", {0, 22}), "ok", "127.0.0.1", 22, 1,
       true},
      {"BIND is parsed (and refused by the caller)",
       {5, 2, 0, 1, 1, 2, 3, 4, 0, 1},
       "ok",
       "1.2.3.4",
       1,
       2,
       true},
      {"UDP ASSOCIATE", {5, 3, 0, 1, 1, 2, 3, 4, 0, 1}, "ok", "1.2.3.4", 1, 3, true},
      {"unknown address type", {5, 1, 0, 2, 1, 2, 3, 4, 0, 1}, "bad", "", 0, 1, false},
      {"empty name", name("", {0, 80}), "bad", "", 80, 1, false},
      {"name with a space", name("a b", {0, 80}), "bad", "", 80, 1, false},
      {"name with a line feed", name("a\n2evil", {0, 80}), "bad", "", 80, 1, false},
      {"name with a slash", name("a/b", {0, 80}), "bad", "", 80, 1, false},
      {"short header", {5, 1, 0}, "needMore", "", 0, 0, false},
      {"short IPv4", {5, 1, 0, 1, 1, 2}, "needMore", "", 0, 1, false},
      {"name length missing", {5, 1, 0, 3}, "needMore", "", 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = proxy::ParseSocks5Request(c.in);
    EXPECT_STREQ(statusText(r.status), c.status);
    if (r.status != ParseStatus::ok) continue;
    EXPECT_EQ(r.target.host, c.host);
    EXPECT_EQ(r.target.port, c.port);
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.target.ip.has_value(), c.hasIp);
    EXPECT_EQ(r.size, c.in.size());
    // The reply's bound address is the request's address part as sent.
    EXPECT_EQ(Bytes(r.addressPart.begin(), r.addressPart.end()),
              Bytes(c.in.begin() + 3, c.in.end()));
  }
}

// A reader that reads exactly what the parser asks for never reads past the
// request, however the bytes are split.
TEST(Socks5, SizeNeverPassesTheRequest) {
  Bytes req = {5, 1, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g', 0, 80};
  Bytes have;
  for (;;) {
    auto r = proxy::ParseSocks5Request(have);
    if (r.status == ParseStatus::ok) break;
    ASSERT_EQ(r.status, ParseStatus::needMore);
    ASSERT_LE(r.size, req.size());
    ASSERT_GT(r.size, have.size());
    have.assign(req.begin(), req.begin() + static_cast<long>(r.size));
  }
  EXPECT_EQ(have, req);
}

TEST(HttpProxy, Requests) {
  struct Case {
    const char* name;
    std::string in;
    const char* status;
    bool connect = false;
    std::string host = {};
    std::uint16_t port = 0;
    std::string forward = {};
    std::string error = {};
    std::uint64_t length = 0;
  };
  const std::vector<Case> cases = {
      {"CONNECT", "CONNECT Example.ORG:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n", "ok", true,
       "example.org", 443},
      {"CONNECT IPv6", "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n\r\n", "ok", true, "2001:db8::1",
       8443},
      {"CONNECT IPv4", "CONNECT 203.0.113.5:22 HTTP/1.1\r\n\r\n", "ok", true, "203.0.113.5", 22},
      {"CONNECT without port", "CONNECT example.org HTTP/1.1\r\n\r\n", "bad", true, "", 0, "",
       "400 Bad Request"},
      {"CONNECT port 0", "CONNECT example.org:0 HTTP/1.1\r\n\r\n", "bad", true, "", 0, "",
       "400 Bad Request"},
      {"CONNECT bare IPv6", "CONNECT 2001:db8::1:443 HTTP/1.1\r\n\r\n", "bad", true, "", 0, "",
       "400 Bad Request"},
      {"absolute form, rewritten",
       "GET http://Example.org:8080/a/b?c=d#frag HTTP/1.1\r\nHost: evil.example\r\n"
       "User-Agent: t\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive, X-Hop\r\n"
       "X-Hop: 1\r\nKeep-Alive: 5\r\nProxy-Authorization: Basic eA==\r\nAccept: */*\r\n\r\n",
       "ok", false, "example.org", 8080,
       "GET /a/b?c=d HTTP/1.1\r\nHost: Example.org:8080\r\nUser-Agent: t\r\nAccept: */*\r\n"
       "Connection: close\r\n\r\n"},
      {"absolute form, default port and empty path", "HEAD http://example.org HTTP/1.0\r\n\r\n",
       "ok", false, "example.org", 80,
       "HEAD / HTTP/1.0\r\nHost: example.org\r\nConnection: close\r\n\r\n"},
      {"absolute form with a body",
       "POST http://[2001:db8::2]/up HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "ok", false,
       "2001:db8::2", 80,
       "POST /up HTTP/1.1\r\nHost: [2001:db8::2]\r\nContent-Length: 5\r\nConnection: close\r\n\r\n",
       "", 5},
      {"chunked body", "POST http://example.org/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "bad", false, "", 0, "", "411 Length Required"},
      {"https absolute form", "GET https://example.org/ HTTP/1.1\r\n\r\n", "bad", false, "", 0, "",
       "400 Bad Request"},
      {"origin form", "GET / HTTP/1.1\r\nHost: example.org\r\n\r\n", "bad", false, "", 0, "",
       "400 Bad Request"},
      {"user info", "GET http://user@example.org/ HTTP/1.1\r\n\r\n", "bad", false, "", 0, "",
       "400 Bad Request"},
      {"bad host", "GET http://exa%0amp%20le/ HTTP/1.1\r\n\r\n", "ok", false, "exa%0amp%20le", 80,
       "GET / HTTP/1.1\r\nHost: exa%0amp%20le\r\nConnection: close\r\n\r\n"},
      {"host with a backslash", "GET http://a\\b/ HTTP/1.1\r\n\r\n", "bad", false, "", 0, "",
       "400 Bad Request"},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", "bad", false, "", 0, "",
       "400 Bad Request"},
      {"head not complete", "GET http://example.org/ HTTP/1.1\r\nHost: x\r\n", "needMore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = proxy::ParseHttpProxyRequest(c.in);
    EXPECT_STREQ(statusText(r.status), c.status);
    if (r.status == ParseStatus::bad) {
      EXPECT_EQ(r.error, c.error);
    }
    if (r.status != ParseStatus::ok) continue;
    EXPECT_EQ(r.connect, c.connect);
    EXPECT_EQ(r.target.host, c.host);
    EXPECT_EQ(r.target.port, c.port);
    EXPECT_EQ(r.forward, c.forward);
    EXPECT_EQ(r.contentLength, c.length);
    EXPECT_EQ(r.headSize, c.in.find("\r\n\r\n") + 4);
  }
}

TEST(HttpProxy, OversizedHeadIsRefused) {
  std::string head =
      "GET http://example.org/ HTTP/1.1\r\nX: " + std::string(proxy::kMaxHttpHead, 'a');
  auto r = proxy::ParseHttpProxyRequest(head);
  EXPECT_EQ(r.status, ParseStatus::bad);
  EXPECT_EQ(r.error, "431 Request Header Fields Too Large");
}

}  // namespace
