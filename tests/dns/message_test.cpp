/*
 * Tests DNS wire messages. It checks name qualification and the question layout, and builds
 * replies by hand to check answer extraction. A reply is the fixed header, the one question and
 * then answer records appended in order. AnswerTexts is expected to skip records of other types,
 * treat a name error as an empty success, and reject bytes that are not a DNS message.
 */
#include <gtest/gtest.h>

#include "dns/message.h"

namespace {

TEST(DnsMessage, NamesAreMadeFullyQualifiedOnce) {
  EXPECT_EQ(dnsq::Fqdn("example.org"), "example.org.");
  EXPECT_EQ(dnsq::Fqdn("example.org."), "example.org.");
  std::vector<std::uint8_t> a, b;
  ASSERT_FALSE(dnsq::BuildQuestion("example.org", 1, 0x1234, a));
  ASSERT_FALSE(dnsq::BuildQuestion("example.org.", 1, 0x1234, b));
  // The trailing dot must not change the encoding: both forms give identical bytes.
  EXPECT_EQ(a, b);
  EXPECT_EQ(dnsq::MessageId(a.data(), a.size()), 0x1234);
  // Header: RD set, one question, nothing else (no EDNS record).
  ASSERT_GE(a.size(), 12u);
  EXPECT_EQ(a[2] & 0x01, 0x01);
  EXPECT_EQ((a[4] << 8) | a[5], 1);
  EXPECT_EQ((a[10] << 8) | a[11], 0);
  // Three hundred characters exceeds the DNS limits on label and name length.
  EXPECT_EQ(dnsq::BuildQuestion(std::string(300, 'a'), 1, 1, a), dnsq::Errc::bad_name);
}

// A reply built by hand: header, the question, then the answer records.
struct Reply {
  std::vector<std::uint8_t> wire;
  explicit Reply(std::uint16_t rcode, int answers) {
    // Header in DNS order: ID 0x1234, flags with QR and RD set, then RA with the rcode in the low
    // bits, and then question count 1, the given answer count, and no authority or additional
    // records.
    wire = {0x12, 0x34, 0x81, static_cast<std::uint8_t>(0x80 | rcode),
            0,    1,    0,    static_cast<std::uint8_t>(answers),
            0,    0,    0,    0};
    name("www.example.org");
    u16(1);
    u16(1);
  }
  void name(const std::string& n) {
    std::size_t start = 0;
    while (start < n.size()) {
      auto dot = n.find('.', start);
      if (dot == std::string::npos) dot = n.size();
      wire.push_back(static_cast<std::uint8_t>(dot - start));
      wire.insert(wire.end(), n.begin() + static_cast<long>(start),
                  n.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    wire.push_back(0);
  }
  // Big-endian, as DNS fields are on the wire.
  void u16(unsigned v) {
    wire.push_back(static_cast<std::uint8_t>(v >> 8));
    wire.push_back(static_cast<std::uint8_t>(v));
  }
  void rr(const std::string& owner, unsigned type, const std::vector<std::uint8_t>& rdata) {
    name(owner);
    u16(type);
    u16(1);
    // Class IN, then the 32-bit TTL of 60 written as two 16-bit halves.
    u16(0);
    u16(60);
    u16(static_cast<unsigned>(rdata.size()));
    wire.insert(wire.end(), rdata.begin(), rdata.end());
  }
};

std::vector<std::uint8_t> nameBytes(const std::string& n) {
  Reply r(0, 0);
  // Reuses Reply only for its name encoder, discarding the header and question.
  r.wire.clear();
  r.name(n);
  return r.wire;
}

TEST(DnsMessage, CnameChainInFrontOfAddressesIsSkipped) {
  Reply r(0, 3);
  r.rr("www.example.org", dnsq::kTypeCNAME, nameBytes("edge.example.net"));
  r.rr("edge.example.net", dnsq::kTypeA, {192, 0, 2, 1});
  r.rr("edge.example.net", dnsq::kTypeA, {192, 0, 2, 2});
  std::vector<std::string> out;
  ASSERT_FALSE(dnsq::AnswerTexts(r.wire.data(), r.wire.size(), dnsq::kTypeA, out));
  EXPECT_EQ(out, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  // A CNAME target is returned fully qualified, with its trailing dot.
  ASSERT_FALSE(dnsq::AnswerTexts(r.wire.data(), r.wire.size(), dnsq::kTypeCNAME, out));
  EXPECT_EQ(out, (std::vector<std::string>{"edge.example.net."}));
  ASSERT_FALSE(dnsq::AnswerTexts(r.wire.data(), r.wire.size(), dnsq::kTypeAAAA, out));
  EXPECT_TRUE(out.empty());
}

TEST(DnsMessage, NameErrorIsAnEmptyAnswer) {
  Reply r(3, 0);
  std::vector<std::string> out{"stale"};
  // rcode 3 is a name error: it is not reported as a failure, and the output is cleared of its
  // previous contents.
  EXPECT_FALSE(dnsq::AnswerTexts(r.wire.data(), r.wire.size(), dnsq::kTypeA, out));
  EXPECT_TRUE(out.empty());
}

TEST(DnsMessage, GarbageAndHtmlDoNotUnpack) {
  std::vector<std::string> out;
  std::string html = "<html><body>404 Not Found</body></html>";
  EXPECT_EQ(
      dnsq::AnswerTexts(reinterpret_cast<const std::uint8_t*>(html.data()), html.size(), 1, out),
      dnsq::Errc::unpack);
  // A null buffer of length zero fails the same way as non-DNS bytes.
  EXPECT_EQ(dnsq::AnswerTexts(nullptr, 0, 1, out), dnsq::Errc::unpack);
}

}  // namespace
