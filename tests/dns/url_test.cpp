/*
 * Table tests for the DoH URL parser and for base64url encoding without padding.
 */
#include <gtest/gtest.h>

#include "dns/url.h"

namespace {

TEST(HttpsUrl, Forms) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
    const char* path;
    const char* authority;
  } cases[] = {
      {"https://223.5.5.5/dns-query", true, "223.5.5.5", "443", "/dns-query", "223.5.5.5"},
      {"https://dns.example:8443/p0/dns-query", true, "dns.example", "8443", "/p0/dns-query",
       "dns.example:8443"},
      {"https://[2001:db8::1]/dns-query", true, "2001:db8::1", "443", "/dns-query",
       "[2001:db8::1]"},
      {"https://example.net", true, "example.net", "443", "/", "example.net"},
      {"http://example.net/dns-query", false, "", "", "", ""},
      {"https://example.net/dns-query?x=1", false, "", "", "", ""},
      {"https://:443/x", false, "", "", "", ""},
      {"https://h:99999/x", false, "", "", "", ""},
      {"https://user@h/x", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    dnsq::HttpsUrl u;
    EXPECT_EQ(dnsq::ParseHttpsUrl(c.in, u), c.ok) << c.in;
    // The fields are left unchecked after a rejected URL.
    if (!c.ok) continue;
    EXPECT_EQ(u.host, c.host) << c.in;
    EXPECT_EQ(u.port, c.port) << c.in;
    EXPECT_EQ(u.path, c.path) << c.in;
    EXPECT_EQ(u.Authority(), c.authority) << c.in;
  }
}

TEST(HttpsUrl, Base64UrlWithoutPadding) {
  EXPECT_EQ(dnsq::Base64UrlNoPad({}), "");
  // 0xfb is 11111011: 111110 = 62 maps to '-' and 11 padded to 110000 = 48 maps to 'w'.
  EXPECT_EQ(dnsq::Base64UrlNoPad({0xfb}), "-w");
  EXPECT_EQ(dnsq::Base64UrlNoPad({0xfb, 0xff}), "-_8");
  // 0xfb 0xff 0xbf splits into 62, 63, 62, 63, which gives "-_-_"; 62 and 63 use '-' and '_'
  // instead of '+' and '/'.
  EXPECT_EQ(dnsq::Base64UrlNoPad({0xfb, 0xff, 0xbf}), "-_-_");
  // Four bytes give six characters; the two '=' padding characters are dropped.
  EXPECT_EQ(dnsq::Base64UrlNoPad({'a', 'b', 'c', 'd'}), "YWJjZA");
}

}  // namespace
