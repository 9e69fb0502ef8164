#include "capture/fake_dns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

extern "C" {
#include <libknot/libknot.h>
}

namespace {

using tun2socks::DnsAnswer;
using tun2socks::DnsRequest;
using tun2socks::FakeTable;
using tun2socks::NameRecord;
namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

asio::ip::address ip(const char* s) { return asio::ip::make_address(s); }

// A DNS message: header fields, then questions written label by label.
struct Msg {
  std::uint16_t id = 0x1234;
  std::uint16_t flags = 0x0100;  // RD
  std::vector<std::pair<std::string, std::uint16_t>> questions;
  int edns = -1;  // payload size of an OPT record, none when negative

  Bytes wire() const {
    Bytes w = {static_cast<std::uint8_t>(id >> 8),
               static_cast<std::uint8_t>(id),
               static_cast<std::uint8_t>(flags >> 8),
               static_cast<std::uint8_t>(flags),
               0,
               static_cast<std::uint8_t>(questions.size()),
               0,
               0,
               0,
               0,
               0,
               static_cast<std::uint8_t>(edns >= 0 ? 1 : 0)};
    for (const auto& [name, type] : questions) {
      std::size_t start = 0;
      while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        w.push_back(static_cast<std::uint8_t>(dot - start));
        w.insert(w.end(), name.begin() + start, name.begin() + dot);
        start = dot + 1;
      }
      w.push_back(0);
      w.insert(w.end(),
               {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
    }
    if (edns >= 0) {
      w.insert(w.end(), {0, 0, 41, static_cast<std::uint8_t>(edns >> 8),
                         static_cast<std::uint8_t>(edns), 0, 0, 0, 0, 0, 0});
    }
    return w;
  }
};

DnsRequest parsed(const Msg& m) {
  auto r = tun2socks::parseDnsReq(m.wire());
  EXPECT_TRUE(r.has_value());
  return r.value_or(DnsRequest{});
}

struct PktFree {
  void operator()(knot_pkt_t* p) const { knot_pkt_free(p); }
};

// The reply decoded by knot: its header and its answers as (type, ttl, text).
struct Reply {
  Bytes wire;
  std::unique_ptr<knot_pkt_t, PktFree> pkt;
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::string>> answers;
  explicit Reply(Bytes w) : wire(std::move(w)) {
    pkt.reset(knot_pkt_new(wire.data(), static_cast<std::uint16_t>(wire.size()), nullptr));
    EXPECT_EQ(knot_pkt_parse(pkt.get(), 0), KNOT_EOK);
    const knot_pktsection_t* an = knot_pkt_section(pkt.get(), KNOT_ANSWER);
    for (std::uint16_t i = 0; i < an->count; ++i) {
      const knot_rrset_t* rr = knot_pkt_rr(an, i);
      for (std::uint16_t k = 0; k < rr->rrs.count; ++k) {
        const knot_rdata_t* rd = knot_rdataset_at(&rr->rrs, k);
        std::string text;
        if (rd->len == 4) {
          asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), rd->data, 4);
          text = asio::ip::address_v4(b).to_string();
        } else if (rd->len == 16) {
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), rd->data, 16);
          text = asio::ip::address_v6(b).to_string();
        }
        answers.emplace_back(rr->type, rr->ttl, text);
      }
    }
  }
  const std::uint8_t* h() const { return wire.data(); }
};

TEST(FakeTable, HandsOutAddressesInOrderAndKeepsThem) {
  FakeTable t;
  EXPECT_EQ(t.getIpbyDm("first.example").to_string(), "198.18.0.0");
  EXPECT_EQ(t.getIpbyDm("second.example").to_string(), "198.18.0.1");
  EXPECT_EQ(t.getIpbyDm("first.example").to_string(), "198.18.0.0");
  // Letter case (mixed, or 0x20-randomised by a resolver) is the same name.
  EXPECT_EQ(t.getIpbyDm("FiRsT.ExAmPlE").to_string(), "198.18.0.0");
  EXPECT_EQ(t.getDmByIp(ip("198.18.0.1")), "second.example");
  EXPECT_EQ(t.getDmByIp(ip("::ffff:198.18.0.0")), "first.example");
  EXPECT_EQ(t.getDmByIp(ip("198.18.0.2")), std::nullopt);      // never handed out
  EXPECT_EQ(t.getDmByIp(ip("198.18.253.232")), std::nullopt);  // beyond the table
  EXPECT_EQ(t.getDmByIp(ip("10.0.0.1")), std::nullopt);
  EXPECT_FALSE(t.useDmByIp(ip("198.18.0.2")));
  EXPECT_FALSE(t.useDmByIp(ip("10.0.0.1")));
}

TEST(FakeTable, FullTableRenamesTheSlotUsedLongestAgo) {
  FakeTable t;
  ASSERT_EQ(t.Size(), 65000u);
  for (std::size_t i = 0; i < t.Size(); ++i) t.getIpbyDm("n" + std::to_string(i) + ".example");
  EXPECT_EQ(t.getDmByIp(ip("198.18.253.231")), "n64999.example");
  // Slot 0 is used again (by address), so slot 1 is now the oldest.
  EXPECT_EQ(t.getDmByIp(ip("198.18.0.0")), "n0.example");
  EXPECT_EQ(t.getIpbyDm("new.example").to_string(), "198.18.0.1");
  EXPECT_EQ(t.getDmByIp(ip("198.18.0.1")), "new.example");
  // The evicted name gets the next oldest slot when it comes back.
  EXPECT_EQ(t.getIpbyDm("n1.example").to_string(), "198.18.0.2");
  EXPECT_EQ(t.getDmByIp(ip("198.18.0.2")), "n1.example");
  // A lookup by name counts as a use as well.
  EXPECT_EQ(t.getIpbyDm("n3.example").to_string(), "198.18.0.3");
  EXPECT_EQ(t.getIpbyDm("other.example").to_string(), "198.18.0.4");
}

// An address a connection holds goes to a new name only when every address
// is held; the connections keep the name they took.
TEST(FakeTable, HeldAddressesAreRenamedLast) {
  FakeTable t(3);
  for (const char* n : {"a.example", "b.example", "c.example"}) t.getIpbyDm(n);
  auto a = t.useDmByIp(ip("198.18.0.0"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "a.example");
  // a's address was used longest ago, but it is held.
  EXPECT_EQ(t.getIpbyDm("d.example").to_string(), "198.18.0.1");
  EXPECT_EQ(t.getIpbyDm("e.example").to_string(), "198.18.0.2");
  EXPECT_EQ(t.getIpbyDm("f.example").to_string(), "198.18.0.1");
  EXPECT_EQ(t.getDmByIp(ip("198.18.0.0")), "a.example");

  // Two holds on one address: it stays held until both end.
  auto f1 = t.useDmByIp(ip("198.18.0.1"));
  auto f2 = t.useDmByIp(ip("198.18.0.1"));
  f1.reset();
  EXPECT_EQ(t.getIpbyDm("g.example").to_string(), "198.18.0.2");

  // Every address held: the one used longest ago is renamed after all.
  auto g = t.useDmByIp(ip("198.18.0.2"));
  EXPECT_EQ(t.getIpbyDm("h.example").to_string(), "198.18.0.0");
  EXPECT_EQ(a->name, "a.example");
  EXPECT_EQ(t.getDmByIp(ip("198.18.0.0")), "h.example");

  // Released: free again, as used at that moment.
  g.reset();
  a.reset();
  EXPECT_EQ(t.getIpbyDm("i.example").to_string(), "198.18.0.2");
  EXPECT_EQ(t.getIpbyDm("j.example").to_string(), "198.18.0.0");
  f2.reset();
  EXPECT_EQ(t.getIpbyDm("k.example").to_string(), "198.18.0.2");
  EXPECT_EQ(t.getIpbyDm("l.example").to_string(), "198.18.0.0");
  EXPECT_EQ(t.getIpbyDm("m.example").to_string(), "198.18.0.1");
}

TEST(FakeDns, IsFakeIpBoundaries) {
  struct Case {
    const char* addr;
    bool fake;
  } cases[] = {
      {"198.17.255.255", false},        {"198.18.0.0", true},
      {"198.18.253.231", true},         {"198.18.253.232", false},
      {"198.18.255.255", false},        {"::ffff:198.18.0.5", true},
      {"::ffff:198.18.253.232", false}, {"2001:db8::1", false},
      {"::198.18.0.5", false},          {"fd76:7874:7475:f::", true},
      {"fd76:7874:7475:f::fde7", true}, {"fd76:7874:7475:f::fde8", false},
      {"fd76:7874:7475:f::1:0", false}, {"fd76:7874:7475:e::1", false},
      {"fd76:7874:7475::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tun2socks::isFakeIp(ip(c.addr)), c.fake) << c.addr;
}

TEST(FakeDns, ParseRequestTable) {
  auto one = [](std::string name, std::uint16_t type) {
    Msg m;
    m.questions = {{std::move(name), type}};
    return m.wire();
  };
  Msg two;
  two.questions = {{"a.example", 1}, {"b.example", 1}};
  Msg none;
  Msg response;
  response.flags = 0x8180;
  response.questions = {{"a.example", 1}};
  Bytes a = one("www.Example.COM", 1);
  Bytes truncated(a.begin(), a.end() - 3);
  // A question name that points at itself.
  Bytes loop = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  // A label holding a dot would read as another name.
  Bytes dotted = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', '.', 'b', 0, 0, 1, 0, 1};

  struct Case {
    const char* what;
    Bytes wire;
    std::optional<std::string> name;
  } cases[] = {
      {"A", a, "www.Example.COM"},
      {"AAAA", one("v6.example", 28), "v6.example"},
      {"MX", one("mail.example", 15), std::nullopt},
      {"TXT", one("t.example", 16), std::nullopt},
      {"no question", none.wire(), std::nullopt},
      {"two questions", two.wire(), std::nullopt},
      {"root", one("", 1), std::nullopt},
      {"one-letter name", one("a", 1), "a"},
      {"truncated", truncated, std::nullopt},
      {"header only", Bytes(a.begin(), a.begin() + 12), std::nullopt},
      {"short", Bytes{0x12, 0x34}, std::nullopt},
      {"compression loop", loop, std::nullopt},
      {"dot in a label", dotted, std::nullopt},
      {"space in a name", one("bad name.example", 1), std::nullopt},
      {"colon in a name", one("a:b.example", 1), std::nullopt},
      {"slash in a name", one("a/b.example", 1), std::nullopt},
      {"control byte",
       one(std::string("a\x01"
                       "b.example"),
           1),
       std::nullopt},
      {"a response", response.wire(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = tun2socks::parseDnsReq(c.wire);
    ASSERT_EQ(r.has_value(), c.name.has_value()) << c.what;
    if (r) {
      EXPECT_EQ(r->name, *c.name) << c.what;
    }
  }
}

TEST(FakeDns, ParseKeepsHeaderBitsAndUdpLimit) {
  Msg m;
  m.id = 0xBEEF;
  m.flags = 0x0110;  // RD, CD
  m.questions = {{"x.example", 28}};
  DnsRequest r = parsed(m);
  EXPECT_EQ(r.id, 0xBEEF);
  EXPECT_TRUE(r.rd);
  EXPECT_TRUE(r.cd);
  EXPECT_EQ(r.qtype, 28);
  EXPECT_EQ(r.maxReply, 512u);
  m.edns = 4096;
  EXPECT_EQ(parsed(m).maxReply, 4096u);
  m.edns = 100;  // below the minimum
  EXPECT_EQ(parsed(m).maxReply, 512u);
}

TEST(FakeDns, ReplyHeaderAndQuestion) {
  struct Case {
    const char* what;
    std::uint16_t flags;  // request flags
    std::uint16_t want;   // reply flags
  } cases[] = {
      // QR | opcode | AA TC RD RA | Z AD CD | rcode
      {"query RD", 0x0100, 0x8100},
      {"query RD CD", 0x0110, 0x8110},
      {"query without RD", 0x0000, 0x8000},
      {"query with AA TC RA AD set", 0x07A0, 0x8100},
      {"opcode 2 RD CD: only the opcode", 0x1110, 0x9000},
  };
  for (const auto& c : cases) {
    Msg m;
    m.id = 0x4242;
    m.flags = c.flags;
    m.questions = {{"Mixed.Example.ORG", 1}};
    m.edns = 1232;
    auto r = tun2socks::parseDnsReq(m.wire());
    if (!r) {
      ADD_FAILURE() << c.what;
      continue;
    }
    DnsAnswer a{0, 1, {ip("192.0.2.7")}};
    Reply rep(tun2socks::BuildDnsReply(*r, a));
    EXPECT_EQ(knot_wire_get_id(rep.h()), 0x4242) << c.what;
    EXPECT_EQ(rep.wire[2] << 8 | rep.wire[3], c.want) << c.what;
    EXPECT_EQ(knot_wire_get_qdcount(rep.h()), 1) << c.what;
    EXPECT_EQ(knot_wire_get_ancount(rep.h()), 1) << c.what;
    EXPECT_EQ(knot_wire_get_nscount(rep.h()), 0) << c.what;
    EXPECT_EQ(knot_wire_get_arcount(rep.h()), 0) << c.what;  // EDNS not echoed
    // The question comes back byte for byte, letter case included.
    Bytes q = m.wire();
    EXPECT_TRUE(std::equal(q.begin() + 12, q.begin() + 12 + 19 + 4, rep.wire.begin() + 12))
        << c.what;
  }
}

TEST(FakeDns, ReplyRecordsWithoutCompression) {
  Msg m;
  m.questions = {{"Host.Example", 1}};
  DnsRequest r = parsed(m);
  Reply rep(tun2socks::BuildDnsReply(
      r, DnsAnswer{0, 1, {ip("192.0.2.1"), ip("192.0.2.5"), ip("::ffff:192.0.2.9")}}));
  using A = std::tuple<std::uint16_t, std::uint32_t, std::string>;
  EXPECT_EQ(rep.answers,
            (std::vector<A>{{1, 1, "192.0.2.1"}, {1, 1, "192.0.2.5"}, {1, 1, "192.0.2.9"}}));
  // Every owner name is written out in full: header, then four copies of
  // the name (question and answers), each followed by type and class, and
  // for answers TTL, length and data.
  EXPECT_EQ(rep.wire.size(), 12u + 14 + 4 + 3 * (14 + 10 + 4));
  std::size_t owners = 0;
  for (std::size_t i = 12; i + 13 <= rep.wire.size(); ++i) {
    if (std::memcmp(rep.wire.data() + i,
                    "\x04Host\x07"
                    "Example",
                    13) == 0)
      ++owners;
  }
  EXPECT_EQ(owners, 4u);  // the question and three answers

  Reply nx(tun2socks::BuildDnsReply(r, DnsAnswer{tun2socks::kRcodeNameError, 0, {}}));
  EXPECT_EQ(knot_wire_get_rcode(nx.h()), 3);
  EXPECT_TRUE(nx.answers.empty());
}

// Records of the other family never reach the asker, whatever the answer
// carries: an A question gets A records only, an AAAA question AAAA only.
TEST(FakeDns, ReplyCarriesOnlyTheQuestionsType) {
  using A = std::tuple<std::uint16_t, std::uint32_t, std::string>;
  DnsAnswer mixed{0, 1, {ip("192.0.2.1"), ip("2001:db8::5"), ip("::ffff:192.0.2.9")}};
  struct Case {
    std::uint16_t qtype;
    std::vector<A> want;
  } cases[] = {
      {1, {{1, 1, "192.0.2.1"}, {1, 1, "192.0.2.9"}}},
      {28, {{28, 1, "2001:db8::5"}}},
  };
  for (const auto& c : cases) {
    Msg m;
    m.questions = {{"host.example", c.qtype}};
    Reply rep(tun2socks::BuildDnsReply(parsed(m), mixed));
    EXPECT_EQ(rep.answers, c.want) << c.qtype;
    EXPECT_EQ(knot_wire_get_ancount(rep.h()), c.want.size()) << c.qtype;
  }
}

TEST(FakeDns, OversizeReplyIsTruncatedToTheAskersLimit) {
  std::vector<asio::ip::address> many;
  for (int i = 0; i < 40; ++i) many.push_back(ip(("2001:db8::" + std::to_string(i + 1)).c_str()));
  Msg m;
  m.questions = {{"many.example", 28}};
  Bytes plain = tun2socks::BuildDnsReply(parsed(m), DnsAnswer{0, 1, many});
  EXPECT_LE(plain.size(), 512u);
  EXPECT_TRUE(knot_wire_get_tc(plain.data()));
  Reply cut(plain);
  EXPECT_GT(cut.answers.size(), 0u);
  EXPECT_LT(cut.answers.size(), 40u);

  m.edns = 4096;
  Bytes big = tun2socks::BuildDnsReply(parsed(m), DnsAnswer{0, 1, many});
  EXPECT_GT(big.size(), 512u);
  EXPECT_FALSE(knot_wire_get_tc(big.data()));
  EXPECT_EQ(Reply(big).answers.size(), 40u);
}

TEST(FakeDns, AnswerByRuleAndClasses) {
  NameRecord domestic{{ip("1.2.3.4"), ip("240e::1")}, 9, 9};
  NameRecord mixed{{ip("1.2.3.4"), ip("8.8.8.8")}, 0, 9};
  NameRecord foreign{{ip("8.8.8.8")}, 0, 0};
  NameRecord marked{{ip("1.2.3.4")}, 3, 5};
  NameRecord privateAndMarked{{ip("10.0.0.1"), ip("1.2.3.4")}, 3, 15};
  enum Want { kReal, kFake, kNameError };
  struct Case {
    const char* what;
    char rule;
    const NameRecord* rec;
    Want want;
  } cases[] = {
      {"direct", '1', &foreign, kReal},
      {"direct, unresolvable", '1', nullptr, kNameError},
      {"proxy", '2', &domestic, kFake},
      {"refuse", '0', &domestic, kFake},
      {"no rule, domestic class 9", 0, &domestic, kReal},
      {"no rule, classes 3..15", 0, &privateAndMarked, kReal},
      {"no rule, one foreign", 0, &mixed, kFake},
      {"no rule, all foreign", 0, &foreign, kFake},
      {"no rule, classes 1..8 only", 0, &marked, kFake},
      {"no rule, unresolvable", 0, nullptr, kFake},
      {"unknown rule byte", 'x', &domestic, kReal},
  };
  // Each case for both question types: the real addresses of the asked
  // family only (possibly none), the fake address of that family.
  for (std::uint16_t qtype : {tun2socks::kTypeA, tun2socks::kTypeAAAA}) {
    const bool v6 = qtype == tun2socks::kTypeAAAA;
    for (const auto& c : cases) {
      FakeTable t;
      SCOPED_TRACE(std::string(c.what) + (v6 ? " (AAAA)" : " (A)"));
      EXPECT_EQ(tun2socks::NeedsRecord(c.rule), c.rule != '0' && c.rule != '2');
      DnsAnswer a = tun2socks::answerFor(c.rule, c.rec, t, "name.example", qtype);
      switch (c.want) {
        case kReal: {
          std::vector<asio::ip::address> want;
          for (const auto& x : c.rec->ips)
            if (x.is_v6() == v6) want.push_back(x);
          EXPECT_EQ(a.rcode, 0);
          EXPECT_EQ(a.ttl, 1u);
          EXPECT_EQ(a.ips, want);
          break;
        }
        case kFake:
          EXPECT_EQ(a.rcode, 0);
          EXPECT_EQ(a.ttl, 0u);
          EXPECT_EQ(a.ips,
                    std::vector<asio::ip::address>{ip(v6 ? "fd76:7874:7475:f::" : "198.18.0.0")});
          break;
        case kNameError:
          EXPECT_EQ(a.rcode, 3);
          EXPECT_TRUE(a.ips.empty());
          break;
      }
    }
  }
}

// A name has one slot: its IPv4 and IPv6 fake addresses lead back to it, and
// a connection to either holds the slot.
TEST(FakeTable, BothFamiliesShareTheNamesSlot) {
  FakeTable t(3);
  EXPECT_EQ(t.getIp6byDm("six.example").to_string(), "fd76:7874:7475:f::");
  EXPECT_EQ(t.getIpbyDm("SIX.example").to_string(), "198.18.0.0");
  EXPECT_EQ(t.getIpbyDm("four.example").to_string(), "198.18.0.1");
  EXPECT_EQ(t.getIp6byDm("four.example").to_string(), "fd76:7874:7475:f::1");
  EXPECT_EQ(t.getDmByIp(ip("fd76:7874:7475:f::1")), "four.example");
  EXPECT_EQ(t.getDmByIp(ip("fd76:7874:7475:f::2")), std::nullopt);  // not handed out
  EXPECT_EQ(t.getDmByIp(ip("fd76:7874:7475:e::1")), std::nullopt);
  auto held = t.useDmByIp(ip("fd76:7874:7475:f::"));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->name, "six.example");
  t.getIpbyDm("third.example");
  // Full: the held slot 0 is passed over although used longest ago.
  EXPECT_EQ(t.getIp6byDm("new.example").to_string(), "fd76:7874:7475:f::1");
}

TEST(FakeDns, ProxiedNameGetsTheFakeAddressOfTheQuestionsFamily) {
  using A = std::tuple<std::uint16_t, std::uint32_t, std::string>;
  struct Case {
    std::uint16_t qtype;
    std::vector<A> want;
  } cases[] = {
      {1, {{1, 0, "198.18.0.0"}}},
      {28, {{28, 0, "fd76:7874:7475:f::"}}},
  };
  for (const auto& c : cases) {
    FakeTable t;
    Msg m;
    m.questions = {{"Proxied.Example", c.qtype}};
    DnsRequest r = parsed(m);
    Reply rep(tun2socks::BuildDnsReply(
        r, tun2socks::answerFor('2', nullptr, t, "proxied.example", r.qtype)));
    EXPECT_EQ(rep.answers, c.want) << c.qtype;
    EXPECT_EQ(knot_pkt_qtype(rep.pkt.get()), c.qtype);
  }
}

}  // namespace
