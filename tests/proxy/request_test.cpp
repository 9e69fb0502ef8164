/*
 * Tests the proxy's request-side rules: which peers may connect and which destinations count as
 * this machine, what is a host name, how SOCKS5 greetings, user/password messages and requests
 * parse, how credentials match, and how HTTP proxy request heads parse, in whole or in pieces and
 * up to kMaxHttpHead. Each parser reports ok, needMore or bad with a size: on needMore the size is
 * how many bytes in total the reader should hold before calling again, and on ok it is the length
 * of the message. Several tests read exactly that many bytes in a loop to show that a reader never
 * reads past a message.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "proxy/request.h"

namespace {

using proxy::ParseStatus;
using Bytes = std::vector<std::uint8_t>;

// Turns a status into text so EXPECT_STREQ prints a readable name; any status other than ok and
// needMore reads as "bad".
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
  // Each failure prints the address text, so the failing case can be named.
  for (auto [text, allowed] : cases) {
    EXPECT_EQ(proxy::PeerAllowed(boost::asio::ip::make_address(text)), allowed) << text;
  }
}

std::vector<boost::asio::ip::address> addrs(std::initializer_list<const char*> texts) {
  std::vector<boost::asio::ip::address> out;
  for (const char* t : texts) out.push_back(boost::asio::ip::make_address(t));
  return out;
}

// What a client from another machine may not reach, with this machine's
// addresses 192.168.1.5, 10.77.0.1, 2001:db8::5 and fe80::5 (scope 2).
TEST(Access, LocalDestinations) {
  // The link-local address carries scope 2; the cases show that a scope does not change whether it
  // matches.
  auto own = addrs({"192.168.1.5", "10.77.0.1", "2001:db8::5", "fe80::5%2"});
  const std::vector<std::pair<const char*, bool>> cases = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"::", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:0.0.0.0", true},
      {"192.168.1.5", true},
      {"::ffff:192.168.1.5", true},
      {"10.77.0.1", true},
      {"2001:db8::5", true},
      {"fe80::5", true},
      {"fe80::5%3", true},
      {"192.168.1.20", false},
      {"10.77.0.2", false},
      {"2001:db8::6", false},
      {"fe80::6", false},
      {"8.8.8.8", false},
      {"203.0.113.5", false},
      {"::ffff:203.0.113.5", false},
      {"2606:4700::1111", false},
      // An IPv4 address in the low bits of IPv6 is not the IPv4 address.
      {"::c0a8:105", false},
  };
  for (auto [text, local] : cases) {
    EXPECT_EQ(proxy::IsLocalDestination(boost::asio::ip::make_address(text), own), local) << text;
  }
  // With an empty list of own addresses, the machine's LAN address is no longer a local
  // destination.
  EXPECT_FALSE(proxy::IsLocalDestination(boost::asio::ip::make_address("192.168.1.5"), {}));
}

// The three results are independent: loopback is on the machine and never asked to log in, this
// machine's LAN address is on the machine but logs in, a private peer logs in only when
// credentials are configured, and a public peer is refused outright.
TEST(Access, PeerPolicy) {
  auto own = addrs({"192.168.1.5"});
  struct Case {
    const char* peer;
    bool credentials;
    bool allowed, onMachine, authenticate;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, true, true, false},
      {"::1", true, true, true, false},
      {"::ffff:127.0.0.1", true, true, true, false},
      // This machine's LAN address: on the machine, but asked to log in.
      {"192.168.1.5", true, true, true, true},
      {"192.168.1.20", true, true, false, true},
      {"192.168.1.20", false, true, false, false},
      {"fd00::20", true, true, false, true},
      {"203.0.113.5", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto p = proxy::ClassifyPeer(boost::asio::ip::make_address(c.peer), own, c.credentials);
    EXPECT_EQ(p.allowed, c.allowed) << c.peer;
    EXPECT_EQ(p.onMachine, c.onMachine) << c.peer;
    EXPECT_EQ(p.authenticate, c.authenticate) << c.peer << " " << c.credentials;
  }
}

TEST(HostName, NamesAndWhatIsNotOne) {
  // Letters, digits, hyphens and underscores pass; empty names, whitespace, colons, brackets,
  // slashes, backslashes, control bytes, DEL, non-ASCII bytes and names of 256 characters fail.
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
  // The explicit length keeps the NUL inside the string; a plain C string would end before it.
  EXPECT_FALSE(proxy::IsHostName(std::string("nul\0x", 5)));
}

TEST(Socks5, Greetings) {
  struct Case {
    Bytes in;
    const char* status;
    std::size_t size;
  };
  // The size is what the reader must hold: two bytes for version and count, then count more; {5,
  // 1} asks for 3, {5, 0} is complete at 2, and a wrong version is refused as soon as its first
  // byte is seen.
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

TEST(Socks5, OfferedMethods) {
  // Only the methods within the count are looked at.
  EXPECT_TRUE(proxy::Socks5Offers(Bytes{5, 2, 0, 2}, proxy::kSocksUserPass));
  EXPECT_TRUE(proxy::Socks5Offers(Bytes{5, 1, 2}, proxy::kSocksUserPass));
  EXPECT_FALSE(proxy::Socks5Offers(Bytes{5, 1, 0}, proxy::kSocksUserPass));
  EXPECT_FALSE(proxy::Socks5Offers(Bytes{5, 0}, proxy::kSocksUserPass));
  // The count bounds the methods: a byte after them is not one.
  EXPECT_FALSE(proxy::Socks5Offers(Bytes{5, 1, 0, 2}, proxy::kSocksUserPass));
}

// RFC 1929: 01 ULEN UNAME PLEN PASSWD.
TEST(Socks5, UserPassSubNegotiation) {
  // Builds an RFC 1929 message; the lengths are cast to a byte, so each field can be at most 255
  // bytes long.
  auto msg = [](std::uint8_t ver, const std::string& user, const std::string& pass) {
    Bytes b = {ver, static_cast<std::uint8_t>(user.size())};
    for (char c : user) b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(static_cast<std::uint8_t>(pass.size()));
    for (char c : pass) b.push_back(static_cast<std::uint8_t>(c));
    return b;
  };
  const std::string u255(255, 'u'), p255(255, 'p');
  struct Case {
    const char* name;
    Bytes in;
    const char* status;
    std::size_t size;
    std::string user = {}, password = {};
  };
  // Sizes add up as 2 + user + 1 + password: "alice"/"s3cret" gives 14 and two 255-byte fields
  // give 513; while incomplete, the size reaches as far as the next length byte, so {1, 5} asks
  // for 8 and {1, 1, 'a', 3, 'x'} asks for 7.
  const std::vector<Case> cases = {
      {"good", msg(1, "alice", "s3cret"), "ok", 14, "alice", "s3cret"},
      {"255-byte fields", msg(1, u255, p255), "ok", 513, u255, p255},
      {"empty user", msg(1, "", "pw"), "ok", 5, "", "pw"},
      {"empty password", msg(1, "bob", ""), "ok", 6, "bob", ""},
      {"both empty", msg(1, "", ""), "ok", 3},
      {"wrong version", msg(5, "alice", "s3cret"), "bad", 2},
      {"version 0", {0}, "bad", 2},
      {"nothing yet", {}, "needMore", 2},
      {"version only", {1}, "needMore", 2},
      {"user length only", {1, 5}, "needMore", 8},
      {"user cut short", {1, 5, 'a', 'l'}, "needMore", 8},
      {"password length missing", {1, 1, 'a'}, "needMore", 4},
      {"password cut short", {1, 1, 'a', 3, 'x'}, "needMore", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = proxy::ParseSocks5UserPass(c.in);
    EXPECT_STREQ(statusText(r.status), c.status);
    EXPECT_EQ(r.size, c.size);
    // On needMore or bad the user and password are not looked at.
    if (r.status != ParseStatus::ok) continue;
    EXPECT_EQ(r.user, c.user);
    EXPECT_EQ(r.password, c.password);
  }
  // Read exactly as asked, a message leaves the bytes after it unread.
  Bytes whole = msg(1, "alice", "s3cret");
  whole.push_back(0x05);
  Bytes have;
  for (;;) {
    auto r = proxy::ParseSocks5UserPass(have);
    if (r.status == ParseStatus::ok) break;
    ASSERT_EQ(r.status, ParseStatus::needMore);
    // Each request must grow what is held but stay below the whole input, or the reader would take
    // the following byte.
    ASSERT_GT(r.size, have.size());
    ASSERT_LT(r.size, whole.size());
    have.assign(whole.begin(), whole.begin() + static_cast<long>(r.size));
  }
  EXPECT_EQ(have.size(), whole.size() - 1);
}

TEST(Credentials, MatchAndBasic) {
  const proxy::ProxyCredentials want{"alice", "s3cret"};
  struct Case {
    std::string user, password;
    bool match;
  };
  // Matching is exact and case-sensitive; any empty user or password fails.
  const std::vector<Case> cases = {
      {"alice", "s3cret", true},  {"alice", "s3cre", false}, {"alice", "s3cret!", false},
      {"Alice", "s3cret", false}, {"bob", "s3cret", false},  {"", "", false},
      {"alice", "", false},       {"", "s3cret", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::CredentialsMatch(c.user, c.password, want), c.match)
        << c.user << ":" << c.password;
  }
  // Unusable configured credentials match nothing, not even themselves.
  EXPECT_FALSE(proxy::CredentialsMatch("", "", proxy::ProxyCredentials{}));
  EXPECT_FALSE(proxy::CredentialsMatch("alice", "", proxy::ProxyCredentials{"alice", ""}));

  using Pair = std::optional<std::pair<std::string, std::string>>;
  // Per these cases, the scheme word matches in any case, spaces around the value are trimmed, and
  // the decoded text splits at its first colon, so later colons stay in the password.
  const std::vector<std::pair<std::string, Pair>> basic = {
      {"Basic YWxpY2U6czNjcmV0", Pair({"alice", "s3cret"})},
      {"basic   YWxpY2U6czNjcmV0  ", Pair({"alice", "s3cret"})},
      // The password may hold colons; the user may be empty.
      {"Basic YTpiOmM=", Pair({"a", "b:c"})},
      {"Basic OnB3", Pair({"", "pw"})},
      {"Basic YWxpY2U=", std::nullopt},  // no colon
      {"Basic !!!", std::nullopt},
      {"Basic", std::nullopt},
      {"Bearer YWxpY2U6czNjcmV0", std::nullopt},
      {"BasicYWxpY2U6czNjcmV0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, want2] : basic) {
    EXPECT_EQ(proxy::ParseBasicCredentials(value), want2) << value;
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
  // Builds a request with address type 3: a length byte, the name, then the port bytes as given.
  auto name = [](std::string n, Bytes port) {
    Bytes b = {5, 1, 0, 3, static_cast<std::uint8_t>(n.size())};
    // Element by element: g++ 12 at -O2 misreads a range insert here as an
    // out-of-bounds copy.
    for (char c : n) b.push_back(static_cast<std::uint8_t>(c));
    for (std::uint8_t p : port) b.push_back(p);
    return b;
  };
  // Address type 4 with 2001:db8::1 and port 80.
  Bytes v6 = {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80};
  Bytes mapped = {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1, 1, 0xbb};
  // Names are lower-cased, a name that is an address literal gets an ip, BIND and UDP ASSOCIATE
  // parse with their command byte, and names failing IsHostName are bad.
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
    // On ok the size covers the whole request, since each case holds exactly one request.
    EXPECT_EQ(r.size, c.in.size());
    // The reply's bound address is the request's address part as sent.
    EXPECT_EQ(Bytes(r.addressPart.begin(), r.addressPart.end()),
              Bytes(c.in.begin() + 3, c.in.end()));
  }
}

// A reader that reads exactly what the parser asks for never reads past the
// request, however the bytes are split.
TEST(Socks5, SizeNeverPassesTheRequest) {
  // Address type 3 with an 11-byte name and port 80: 4 + 1 + 11 + 2 = 18 bytes.
  Bytes req = {5, 1, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g', 0, 80};
  Bytes have;
  for (;;) {
    auto r = proxy::ParseSocks5Request(have);
    if (r.status == ParseStatus::ok) break;
    ASSERT_EQ(r.status, ParseStatus::needMore);
    // The loop can only end with ok or fail an assertion, so the parser must grow its request each
    // time without passing 18 bytes.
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
  // CONNECT needs a host and a nonzero port and lower-cases the host; bracketed IPv6 loses its
  // brackets and bare IPv6 is refused. The absolute form is rewritten to the origin form: the
  // fragment is dropped, Host is taken from the URL as written, Proxy-Connection, Connection, the
  // fields Connection names, Keep-Alive and Proxy-Authorization are removed, and "Connection:
  // close" is added. A chunked body is refused with 411, while percent escapes in a host are kept
  // as they are.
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
    // The error is checked only on refusal; it is the status line to send back.
    if (r.status == ParseStatus::bad) {
      EXPECT_EQ(r.error, c.error);
    }
    if (r.status != ParseStatus::ok) continue;
    EXPECT_EQ(r.connect, c.connect);
    EXPECT_EQ(r.target.host, c.host);
    EXPECT_EQ(r.target.port, c.port);
    EXPECT_EQ(r.forward, c.forward);
    EXPECT_EQ(r.contentLength, c.length);
    // The head ends just after the first empty line, whatever follows it.
    EXPECT_EQ(r.headSize, c.in.find("\r\n\r\n") + 4);
  }
}

// The parser fed a byte at a time, in uneven pieces and in one piece: the
// same request, the same refusal, and the same bytes after the head.
std::string describe(const proxy::HttpProxyRequest& r, const std::string& rest) {
  // Puts every result field into one string, so a single comparison shows any difference between
  // two ways of feeding the same input.
  return std::string(statusText(r.status)) + "|" + r.error + "|" + std::to_string(r.headSize) +
         "|" + (r.connect ? "C" : "A") + "|" + r.target.host + ":" + r.target.Port() + "|" +
         r.forward + "|" + std::to_string(r.contentLength) + "|" +
         r.proxyAuthorization.value_or("-") + "|" + rest;
}

// What a reader sees: the request, and then the bytes after the head (those
// the parser was given past it and those not read yet).
std::string parseInPieces(const std::string& in, std::size_t piece) {
  proxy::HttpHeadParser p;
  proxy::HttpProxyRequest r;
  std::size_t at = 0;
  // Stops at the first answer that is not needMore, so bytes after a complete head are either held
  // in the parser or left unfed.
  while (at < in.size()) {
    r = p.Put(std::string_view(in).substr(at, piece));
    // Takes the smaller of piece and what is left, so at never passes the end of the input.
    at += std::min(piece, in.size() - at);
    if (r.status != ParseStatus::needMore) break;
  }
  // On ok, the rest is what the parser got past the head followed by what was never fed; on other
  // results it is empty.
  return describe(r, r.status == ParseStatus::ok ? p.TakeRest() + in.substr(at) : "");
}

TEST(HttpProxy, PiecesGiveTheSameResult) {
  const std::string fill(1000, 'f');
  // Fifty fields of a little over 1000 bytes give a head of about 50 KB, which the last check
  // shows is accepted even fed a byte at a time.
  std::string manyFields = "GET http://example.org/x HTTP/1.1\r\n";
  for (int i = 0; i < 50; ++i) manyFields += "X-" + std::to_string(i) + ": " + fill + "\r\n";
  manyFields += "\r\n";
  // The list also covers bare line feeds, a control byte in the method, a malformed field line,
  // and heads that never end.
  const std::vector<std::string> heads = {
      "CONNECT Example.ORG:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n",
      "CONNECT example.org:443 HTTP/1.1\r\nProxy-Authorization: Basic YTpi\r\n\r\ntunnel bytes",
      "POST http://[2001:db8::2]/up HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello and more",
      "GET http://example.org/ HTTP/1.1\r\nConnection: X-Hop\r\nX-Hop: 1\r\nA: b\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: example.org\r\n\r\n",
      "GET http://example.org/ HTTP/1.1\r\nBad Field\r\n\r\n",
      "GET http://example.org/ HTTP/1.1\nX: y\n\n",
      "G\x01T http://example.org/ HTTP/1.1\r\n\r\n",
      // Refused before any end of a head arrives.
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
      "GET http://example.org/ HTTP/1.1\r\nX\x01: y\r\n" + std::string(5000, 'z'),
      "GET http://example.org/ HTTP/1.1\r\nX: y\r\n",
      manyFields,
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head.substr(0, 60));
    // The whole-input result is the reference that the 1-, 7- and 4096-byte feeds must match
    // exactly.
    auto whole = parseInPieces(head, head.size());
    EXPECT_EQ(parseInPieces(head, 1), whole);
    EXPECT_EQ(parseInPieces(head, 7), whole);
    EXPECT_EQ(parseInPieces(head, 4096), whole);
  }
  EXPECT_EQ(parseInPieces(manyFields, 1).rfind("ok|", 0), 0u);
}

// A head of kMaxHttpHead bytes is read; one byte more is refused, however
// it arrives, also when the parser has taken most of it already.
TEST(HttpProxy, HeadCap) {
  auto headOf = [](std::size_t size) {
    // Builds a head of exactly size bytes: the request line, fields "X: " plus v's plus CRLF of up
    // to 1000 bytes each, and the final CRLF.
    std::string h = "GET http://example.org/ HTTP/1.1\r\n";
    while (h.size() + 2 < size) {
      std::size_t line = std::min<std::size_t>(1000, size - 2 - h.size());
      // A field needs at least 6 bytes ("X: v" and CRLF), so a shorter remainder goes as v's into
      // the last line before its CRLF.
      if (line < 6) {
        h.insert(h.size() - 2, size - 2 - h.size(), 'v');  // into the last field
        break;
      }
      h += "X: " + std::string(line - 5, 'v') + "\r\n";
    }
    return h + "\r\n";
  };
  const std::string atCap = headOf(proxy::kMaxHttpHead);
  const std::string overCap = headOf(proxy::kMaxHttpHead + 1);
  ASSERT_EQ(atCap.size(), proxy::kMaxHttpHead);
  ASSERT_EQ(overCap.size(), proxy::kMaxHttpHead + 1);
  // Pieces of one byte, of 4096 bytes and of the whole oversized head at once must all give the
  // same answer.
  for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, proxy::kMaxHttpHead + 1}) {
    SCOPED_TRACE(piece);
    // A head of exactly kMaxHttpHead bytes is accepted even with body bytes after it.
    EXPECT_EQ(parseInPieces(atCap + "body", piece).rfind("ok|", 0), 0u);
    EXPECT_EQ(parseInPieces(overCap, piece).rfind("bad|431 ", 0), 0u);
  }
  // A head without its end is refused with the byte that reaches the cap.
  proxy::HttpHeadParser p;
  std::string start = "GET http://example.org/ HTTP/1.1\r\n";
  while (start.size() < 4000) start += "X: " + std::string(90, 'v') + "\r\n";
  // Just over 4000 bytes of fields with no end are accepted as incomplete.
  ASSERT_EQ(p.Put(start).status, ParseStatus::needMore);
  std::size_t total = start.size();
  proxy::HttpProxyRequest r;
  while ((r = p.Put("v")).status == ParseStatus::needMore) ++total;
  // Counts the byte that was refused too, so total is every byte given to the parser.
  ++total;
  EXPECT_EQ(r.error, "431 Request Header Fields Too Large");
  // Refusal comes once the parser holds kMaxHttpHead bytes without an end, since any end arriving
  // later would make the head longer than the cap.
  EXPECT_EQ(total, proxy::kMaxHttpHead);
  // And it stays refused.
  EXPECT_EQ(p.Put("\r\n\r\n").error, "431 Request Header Fields Too Large");
}

}  // namespace
