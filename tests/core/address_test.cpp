/*
 * Checks core::ParseIp and core::IsIpLiteral against a table of texts, each with a zone policy and
 * the canonical text expected or nullptr for a refusal. The two must agree case by case: a text
 * counts as a literal exactly when it parses. It then checks that core::Unmapped turns only
 * IPv4-mapped IPv6 addresses into IPv4. Numeric zone ids come back as interface names, which ties
 * the expected strings to loopback being interface 1.
 */
#include "core/address.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <string>

namespace {

using core::Zone;

struct Case {
  std::string text;
  Zone zone;
  const char* want;  // the parsed address as text, or nullptr for "not a literal"
};

TEST(Address, ParseIpTable) {
  using namespace std::string_literals;
  const Case cases[] = {
      {"1.2.3.4", Zone::refuse, "1.2.3.4"},
      {"255.255.255.255", Zone::refuse, "255.255.255.255"},
      {"::1", Zone::refuse, "::1"},
      {"2001:DB8::1", Zone::refuse, "2001:db8::1"},
      {"::ffff:1.2.3.4", Zone::refuse, "::ffff:1.2.3.4"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", Zone::refuse,
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // Not bare addresses.
      {"", Zone::refuse, nullptr},
      {"1.2.3", Zone::refuse, nullptr},
      {"1.2.3.256", Zone::refuse, nullptr},
      {"[::1]", Zone::refuse, nullptr},
      {"1.2.3.4:80", Zone::refuse, nullptr},
      {" 1.2.3.4", Zone::refuse, nullptr},
      {"1.2.3.4 ", Zone::refuse, nullptr},
      {"example.com", Zone::refuse, nullptr},
      {"cafe", Zone::refuse, nullptr},
      {"1.2.3.4\0evil.com"s, Zone::refuse, nullptr},
      {"1.2.3.4\0"s, Zone::linkLocal, nullptr},
      {std::string(200, '1'), Zone::refuse, nullptr},
      // Zone ids: only when asked for, only on link-local IPv6.
      {"fe80::1%1", Zone::refuse, nullptr},
      {"fe80::1%1", Zone::linkLocal, "fe80::1%lo"},
      {"fe80::1%lo", Zone::linkLocal, "fe80::1%lo"},
      {"ff02::1%1", Zone::linkLocal, "ff02::1%lo"},
      {"fe80::1%", Zone::linkLocal, nullptr},
      {"fe80::1%a b", Zone::linkLocal, nullptr},
      {"fe80::1%1%2", Zone::linkLocal, nullptr},
      {"fe80::1%0123456789abcdef", Zone::linkLocal, nullptr},
      {"::1%1", Zone::linkLocal, nullptr},
      {"2001:db8::1%1", Zone::linkLocal, nullptr},
      {"1.2.3.4%1", Zone::linkLocal, nullptr},
      {"%1", Zone::linkLocal, nullptr},
  };
  ASSERT_EQ(if_nametoindex("lo"), 1u) << "the scopes below are interface 1, loopback";
  for (const auto& c : cases) {
    auto ip = core::ParseIp(c.text, c.zone);
    if (c.want == nullptr) {
      // The streamed ip->to_string() runs only when the expectation fails, which is exactly when
      // ip holds a value.
      EXPECT_FALSE(ip) << "'" << c.text << "' parsed as " << ip->to_string();
      EXPECT_FALSE(core::IsIpLiteral(c.text, c.zone)) << c.text;
    } else {
      ASSERT_TRUE(ip) << c.text;
      EXPECT_EQ(ip->to_string(), c.want) << c.text;
      EXPECT_TRUE(core::IsIpLiteral(c.text, c.zone)) << c.text;
    }
  }
}

TEST(Address, UnmappedTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::ffff:0.0.0.0", "0.0.0.0"},
      {"1.2.3.4", "1.2.3.4"},
      {"::1", "::1"},
      {"::1.2.3.4", "::1.2.3.4"},  // IPv4-compatible, not mapped
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
  };
  for (auto [in, want] : cases) {
    auto out = core::Unmapped(boost::asio::ip::make_address(in));
    EXPECT_EQ(out.to_string(), want) << in;
    // The expected text tells the family: a result with no ':' in it must be IPv4.
    EXPECT_EQ(out.is_v4(), std::string_view(want).find(':') == std::string_view::npos) << in;
  }
}

}  // namespace
